// The one application object of the uninstaller; the framework's WinMain runs it.
#include "RemoveDriverApp.h"

CRemoveDriverApp theApp;
