// LARKVOICE: the one application object.
#include "SetupLauncherApp.h"

CSetupLauncherApp theApp;
