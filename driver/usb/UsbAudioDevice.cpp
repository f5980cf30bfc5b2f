// The chip device base (see UsbAudioDevice.h).
#include "UsbAudioDevice.h"

#include "AdapterExtension.h"
#include "MainMiniport.h"
#include "Settings.h"

// Forms the shared base of the chip devices, which keeps per-function lists of switches and
// control nodes and answers the adapter's queries from them. Init creates the list heads, lets the
// chip class fill them through CContext, then creates streams, resends the controls and restores
// the registers. IsLineEnabled, IsNodeEnabled and FindControlNode later only look things up in
// those lists. A power-up to D0 sends registers and controls again. The capability callbacks all
// work on m_CapabilityTable, and a select is a write that stores a choice followed by a read that
// consumes it.
CUsbAudioDevice::CUsbAudioDevice(PUNKNOWN pUnknownOuter, ULONG ulPoolTag)
    : CUnknown(pUnknownOuter), m_Context(this)
{
    // The list pointers and capability slots are tested for null before anything here sets them,
    // so the object has to be allocated from zeroed memory.
    m_ulPoolTag = ulPoolTag;
    m_PowerState = PowerDeviceUnspecified;
    // With a count of 1 the queries refuse function indexes 1 and 2, although list heads exist for
    // all three.
    m_ulFunctionCount = 1;
}

// FreeLists copes with heads that were never allocated or are already freed, so destruction works
// after a failed Init too. The capability nodes are released here because the array holds the
// reference obtained when they were created.
CUsbAudioDevice::~CUsbAudioDevice()
{
    FreeLists();
    for (ULONG i = 0; i < 3; ++i)
        if (m_apCapabilityNodes[i])
        {
            m_apCapabilityNodes[i]->Release();
            m_apCapabilityNodes[i] = NULL;
        }
}

NTSTATUS CUsbAudioDevice::NonDelegatingQueryInterface(REFIID riid, PVOID* ppvObject)
{
    if (!ppvObject)
        return STATUS_INVALID_PARAMETER;
    *ppvObject = NULL;
    // IUnknown must yield the non-delegating unknown, or an aggregating outer object would get
    // itself back. The other casts pick the right base, since each interface has its own vtable
    // pointer in this object.
    if (IsEqualGUIDAligned(riid, IID_IUnknown))
        *ppvObject = GetNonDelegatingUnknown();
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioChip))
        *ppvObject = static_cast<IUsbAudioChip*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IUsbAudioDevice))
        *ppvObject = static_cast<IUsbAudioDevice*>(this);
    else if (IsEqualGUIDAligned(riid, IID_IAdapterPowerManagement))
        *ppvObject = static_cast<IAdapterPowerManagement*>(this);
    if (!*ppvObject)
        return STATUS_INVALID_PARAMETER;
    // The reference is taken through the pointer being returned, so IUnknown counts on the inner
    // object while the other interfaces delegate to the outer one.
    static_cast<PUNKNOWN>(*ppvObject)->AddRef();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// Lists

NTSTATUS CUsbAudioDevice::AllocateListHeads()
{
    PAGED_CODE();
    // A failure midway leaves the earlier heads allocated; Init then calls FreeLists, which skips
    // the null ones.
    for (ULONG i = 0; i < USBAUDIODEVICE_LISTS; ++i)
    {
        m_apLineSwitches[i] = (SWITCH_LIST_HEAD*)ExAllocatePoolWithTag(NonPagedPool, sizeof(SWITCH_LIST_HEAD),
                                                                       USBAUDIODEVICE_TAG_LISTS);
        if (!m_apLineSwitches[i])
            return STATUS_INSUFFICIENT_RESOURCES;
        // A new head must have a null First before anything can fail later, because FreeLists
        // walks from it.
        RtlZeroMemory(m_apLineSwitches[i], sizeof(SWITCH_LIST_HEAD));
        m_apNodeSwitches[i] = (SWITCH_LIST_HEAD*)ExAllocatePoolWithTag(NonPagedPool, sizeof(SWITCH_LIST_HEAD),
                                                                       USBAUDIODEVICE_TAG_LISTS);
        if (!m_apNodeSwitches[i])
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(m_apNodeSwitches[i], sizeof(SWITCH_LIST_HEAD));
        m_apControlLists[i] = (CONTROL_LIST_HEAD*)ExAllocatePoolWithTag(
            NonPagedPool, sizeof(CONTROL_LIST_HEAD), USBAUDIODEVICE_TAG_LISTS);
        if (!m_apControlLists[i])
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(m_apControlLists[i], sizeof(CONTROL_LIST_HEAD));
    }
    return STATUS_SUCCESS;
}

// Runs after a failed Init and again from the destructor; setting each pointer to NULL makes the
// second run do nothing. Switch nodes carry the chip class's tag and the heads the list tag, and
// each free must name the tag used to allocate.
void CUsbAudioDevice::FreeLists()
{
    for (ULONG i = 0; i < USBAUDIODEVICE_LISTS; ++i)
    {
        SWITCH_LIST_HEAD* apHeads[2] = {m_apLineSwitches[i], m_apNodeSwitches[i]};
        for (SWITCH_LIST_HEAD* pHead : apHeads)
        {
            if (!pHead)
                continue;
            PSWITCH_NODE p = pHead->First;
            while (p)
            {
                // Next is read before the node is freed, as the memory is gone afterwards.
                PSWITCH_NODE pNext = p->Next;
                ExFreePoolWithTag(p, m_ulPoolTag);
                p = pNext;
            }
            ExFreePoolWithTag(pHead, USBAUDIODEVICE_TAG_LISTS);
        }
        m_apLineSwitches[i] = NULL;
        m_apNodeSwitches[i] = NULL;
        if (m_apControlLists[i])
        {
            CControlNode* p = m_apControlLists[i]->First;
            while (p)
            {
                // Release may delete the node, so its successor is fetched first.
                CControlNode* pNext = p->Next();
                p->Release();
                p = pNext;
            }
            ExFreePoolWithTag(m_apControlLists[i], USBAUDIODEVICE_TAG_LISTS);
            m_apControlLists[i] = NULL;
        }
    }
}

// Nodes are pushed at the head, so if an id was added twice the later switch is the one found. A
// null head gives NULL like an empty list.
PSWITCH_NODE CUsbAudioDevice::FindSwitch(SWITCH_LIST_HEAD* pHead, ULONG ulId)
{
    for (PSWITCH_NODE p = pHead ? pHead->First : NULL; p; p = p->Next)
        if (p->Id == ulId)
            return p;
    return NULL;
}

PSWITCH_NODE CUsbAudioDevice::CreateSwitchNode(BOOLEAN bLine, ULONG ulFunction, ULONG ulId,
                                               BOOLEAN bDefaultOn, PCWSTR pwszValueName)
{
    PAGED_CODE();
    // NULL is also the answer for a function index out of range or a head that does not exist, so
    // a caller cannot tell these from a failed allocation.
    if (ulFunction >= USBAUDIODEVICE_LISTS)
        return NULL;
    SWITCH_LIST_HEAD* pHead = bLine ? m_apLineSwitches[ulFunction] : m_apNodeSwitches[ulFunction];
    if (!pHead)
        return NULL;
    PSWITCH_NODE pNode = (PSWITCH_NODE)ExAllocatePoolWithTag(NonPagedPool, sizeof(SWITCH_NODE), m_ulPoolTag);
    if (!pNode)
        return NULL;
    RtlZeroMemory(pNode, sizeof(SWITCH_NODE));
    pNode->Id = ulId;
    pNode->On = bDefaultOn ? 1 : 0;
    // A present value of 0 switches on, any other present value off; an absent one keeps the default.
    ULONG ulValue = 0;
    if (NT_SUCCESS(AccessSetting(m_pDeviceObject, SETTING_READ, &ulValue, sizeof(ulValue),
                                 pwszValueName ? pwszValueName : u"")))
        pNode->On = ulValue == 0 ? 1 : 0;
    // The node is linked only once its state is final. No check for an existing id is made.
    pNode->Next = pHead->First;
    pHead->First = pNode;
    return pNode;
}

// Pushing at the head reverses the order: nodes added as A, B, C are resent as C, B, A. A chip
// whose controls depend on each other has to add them with that in mind.
void CUsbAudioDevice::AddControlNode(ULONG ulFunction, CControlNode* pNode)
{
    if (!pNode || ulFunction >= USBAUDIODEVICE_LISTS || !m_apControlLists[ulFunction])
        return;
    pNode->SetNext(m_apControlLists[ulFunction]->First);
    m_apControlLists[ulFunction]->First = pNode;
}

// The pointer returned is borrowed: no reference is added, and it is good only while the node
// stays in the list.
CControlNode* CUsbAudioDevice::FindControl(ULONG ulFunction, ULONG ulId)
{
    if (ulFunction >= USBAUDIODEVICE_LISTS || !m_apControlLists[ulFunction])
        return NULL;
    for (CControlNode* p = m_apControlLists[ulFunction]->First; p; p = p->Next())
        if (p->Id() == ulId)
            return p;
    return NULL;
}

NTSTATUS CUsbAudioDevice::ResendControlList(ULONG ulFunction)
{
    PAGED_CODE();
    // A missing list counts as success, so the loops over all lists in Init and PowerChangeState
    // are not stopped by it.
    if (ulFunction >= USBAUDIODEVICE_LISTS || !m_apControlLists[ulFunction])
        return STATUS_SUCCESS;
    for (CControlNode* p = m_apControlLists[ulFunction]->First; p; p = p->Next())
    {
        NTSTATUS ntStatus = p->Reset();
        if (!NT_SUCCESS(ntStatus))
            return ntStatus;
    }
    return STATUS_SUCCESS;
}

// The reference from the query is dropped at once, so the result is borrowed and callers must not
// release it. It relies on the outer object keeping the interface alive, and it is NULL when the
// outer object does not offer it.
PHALUSB CUsbAudioDevice::Hal()
{
    PUNKNOWN pOuter = m_pOuter ? m_pOuter : GetOuterUnknown();
    PHALUSB pHal = NULL;
    if (!NT_SUCCESS(pOuter->QueryInterface(IID_IHalUsb, (PVOID*)&pHal)))
        return NULL;
    pHal->Release();
    return pHal;
}

// Hands out the outer unknown without a reference, not the IHalUsb interface itself; the caller
// has to query for that.
PUNKNOWN CUsbAudioDevice::CContext::GetHal()
{
    return m_pDevice->m_pOuter ? m_pDevice->m_pOuter : m_pDevice->GetOuterUnknown();
}

NTSTATUS CUsbAudioDevice::CContext::AddSwitch(BOOLEAN Node, ULONG Id, BOOLEAN DefaultOn, PCWSTR ValueName)
{
    // Node is inverted because CreateSwitchNode takes a flag for lines. Every NULL, whatever its
    // cause, is reported as lack of resources.
    return m_pDevice->CreateSwitchNode(!Node, 0, Id, DefaultOn, ValueName) ? STATUS_SUCCESS
                                                                           : STATUS_INSUFFICIENT_RESOURCES;
}

// ---------------------------------------------------------------------------------------------------------------
// IUsbAudioChip

NTSTATUS CUsbAudioDevice::Init(PDEVICE_OBJECT DeviceObject, const HARDWARE_ID* HardwareId)
{
    PAGED_CODE();
    // Stored before InitChip runs, since CreateSwitchNode reads the registry through this device
    // object.
    m_pDeviceObject = DeviceObject;
    NTSTATUS ntStatus = AllocateListHeads();
    if (NT_SUCCESS(ntStatus))
    {
        PUNKNOWN pOuter = NULL;
        if (NT_SUCCESS(GetOuterUnknown()->QueryInterface(IID_IUnknown, (PVOID*)&pOuter)))
        {
            // The outer unknown is kept without a reference: a counted one would let this object
            // keep its own outer object alive.
            m_pOuter = pOuter;
            pOuter->Release();
        }
        // The heads must exist by now, because a switch cannot be created without one and
        // AddControlNode ignores a node whose list is missing.
        ntStatus = InitChip();
    }
    // The mask is set after InitChip so that it replaces whatever the chip class wrote to
    // m_FunctionInfo, and before CreateStreams so that the record is final by then.
    if (NT_SUCCESS(ntStatus))
    {
        // This product offers every extended function, whatever the chip and the registry say.
        if (HardwareId && HardwareId->VendorId == USB_MAKER_VENDOR_ID &&
            HardwareId->DeviceId == HANDSET_FULL_FEATURE_DEVICE_ID)
            m_FunctionInfo.ExtendedFunctionMask = HANDSET_FULL_FEATURE_MASK;
        ntStatus = CreateStreams();
    }
    // Here the controls go out before the registers are restored; PowerChangeState does it the
    // other way round. The first failure skips all that remains.
    for (ULONG i = 0; NT_SUCCESS(ntStatus) && i < USBAUDIODEVICE_LISTS; ++i)
        ntStatus = ResendControlList(i);
    if (NT_SUCCESS(ntStatus))
        ntStatus = RestoreRegisters();
    // After this the switch queries answer FALSE and the control lookups find nothing, as their
    // heads are gone.
    if (!NT_SUCCESS(ntStatus))
        FreeLists();
    return ntStatus;
}

NTSTATUS CUsbAudioDevice::OpenStream(STREAM_OPEN_REQUEST* Request, IUsbAudioStream** Stream)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Request);
    // The output is cleared even though the call fails, so a caller that ignores the status does
    // not use a stale pointer.
    if (Stream)
        *Stream = NULL;
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioDevice::SetNonPcmMode(BOOLEAN On, ULONG Phase)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(On);
    UNREFERENCED_PARAMETER(Phase);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::SetMuteLed(BOOLEAN On)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(On);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::DispatchIoctl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Irp);
    // The IRP is neither completed nor changed, so it remains the caller's to finish.
    return STATUS_NOT_IMPLEMENTED;
}

// A chip class must override this, RestoreRegisters and CreateStreams: Init treats the base's
// answer as a failure and frees the lists.
NTSTATUS CUsbAudioDevice::InitChip()
{
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioDevice::RestoreRegisters()
{
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioDevice::CreateStreams()
{
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioDevice::SetPipeState(ULONG ulState)
{
    UNREFERENCED_PARAMETER(ulState);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------------------
// IUsbAudioDevice

NTSTATUS CUsbAudioDevice::Reserved(PVOID pArgument1, PVOID pArgument2)
{
    UNREFERENCED_PARAMETER(pArgument1);
    UNREFERENCED_PARAMETER(pArgument2);
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetFunctionCount(PULONG pulCount)
{
    if (!pulCount)
        return STATUS_INVALID_PARAMETER;
    *pulCount = m_ulFunctionCount;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetFunctionInfo(ULONG ulFunction, AUDIO_FUNCTION_INFO* pInfo)
{
    // Every accepted index gets the same record, because only one m_FunctionInfo is kept.
    if (ulFunction >= m_ulFunctionCount || !pInfo)
        return STATUS_UNSUCCESSFUL;
    *pInfo = m_FunctionInfo;
    return STATUS_SUCCESS;
}

BOOLEAN CUsbAudioDevice::IsLineEnabled(ULONG ulFunction, ULONG ulId)
{
    // The second test guards the arrays should a chip class raise m_ulFunctionCount above the
    // number of lists.
    if (ulFunction >= m_ulFunctionCount || ulFunction >= USBAUDIODEVICE_LISTS)
        return FALSE;
    PSWITCH_NODE p = FindSwitch(m_apLineSwitches[ulFunction], ulId);
    // An id without a switch counts as disabled, so a chip class has to add a switch for each line
    // it wants reported as enabled.
    return p ? p->On : FALSE;
}

BOOLEAN CUsbAudioDevice::IsNodeEnabled(ULONG ulFunction, ULONG ulId)
{
    if (ulFunction >= m_ulFunctionCount || ulFunction >= USBAUDIODEVICE_LISTS)
        return FALSE;
    PSWITCH_NODE p = FindSwitch(m_apNodeSwitches[ulFunction], ulId);
    return p ? p->On : FALSE;
}

NTSTATUS CUsbAudioDevice::FindControlNode(ULONG ulFunction, ULONG ulNodeId, CONTROL_NODE_INFO* pInfo)
{
    if (!pInfo || ulFunction >= m_ulFunctionCount)
        return STATUS_UNSUCCESSFUL;
    CControlNode* pNode = FindControl(ulFunction, ulNodeId);
    if (!pNode)
        return STATUS_UNSUCCESSFUL;
    // The caller receives a borrowed pointer; no reference is added for it.
    pInfo->pNode = static_cast<IProcessingNode*>(pNode);
    pInfo->ulFlag = pNode->Flag();
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::GetDeviceProperty(ULONG ulId, PULONG pulValue)
{
    // Id 0 is the only property known, and it yields the chip version.
    if (ulId != 0 || !pulValue)
        return STATUS_NOT_IMPLEMENTED;
    *pulValue = m_ulChipVersion;
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::RegisterCapabilityHandlers(ULONG ulFunction, PVOID pIgnored)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ulFunction);
    UNREFERENCED_PARAMETER(pIgnored);
    PUNKNOWN pOuter = m_pOuter ? m_pOuter : GetOuterUnknown();
    IAdapterCommon* pCommon = NULL;
    if (!NT_SUCCESS(pOuter->QueryInterface(IID_IAdapterCommon, (PVOID*)&pCommon)))
        return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT pDevice = pCommon->GetDeviceObject();
    pCommon->Release();
    if (!pDevice || !pDevice->DeviceExtension)
        return STATUS_UNSUCCESSFUL;
    // The handlers go to the miniport in slot 0, which must be in the adapter extension already;
    // called earlier, this method fails and registers nothing.
    IMiniportPrivate* pMiniport = GetAdapterExtension(pDevice)->m_apMiniportPrivate[0];
    if (!pMiniport)
        return STATUS_UNSUCCESSFUL;

    // ulSlot ties each id to its place in m_apCapabilityNodes, whose order is 42, 44, 43. The
    // table's own order is only the order of registration.
    struct
    {
        ULONG ulId;
        ULONG ulSlot;
        PFN_NODE_CALLBACK pfn;
    } const aNodes[] = {
        {CAPABILITY_PROPERTY_MASKS, 2, MasksCallback},
        {CAPABILITY_PROPERTY_LIST, 0, ListCallback},
        {CAPABILITY_PROPERTY_SELECT, 1, SelectCallback},
    };
    NTSTATUS ntStatus = STATUS_SUCCESS;
    for (const auto& n : aNodes)
    {
        // A filled slot is left alone, so a repeated call creates only the nodes still missing,
        // for example after an allocation failure.
        if (m_apCapabilityNodes[n.ulSlot])
            continue;
        IProcessingNode* pNode = CreateCallbackNode(this, n.pfn);
        if (!pNode)
        {
            ntStatus = STATUS_INSUFFICIENT_RESOURCES;
            // The remaining handlers are still tried; the failure is reported at the end.
            continue;
        }
        m_apCapabilityNodes[n.ulSlot] = pNode;
        // A handler that cannot be registered leaves its property unanswered.
        pMiniport->RegisterNode(n.ulId, pNode, 1);
    }
    return ntStatus;
}

// ---------------------------------------------------------------------------------------------------------------
// Capability properties

NTSTATUS CUsbAudioDevice::ListCallback(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext)
{
    // pContext must be the CUsbAudioDevice pointer itself, not one of its interface pointers, as a
    // cast from PVOID does not adjust the address.
    return static_cast<CUsbAudioDevice*>(pContext)->ListCapabilities(ulOperation, pBlock, cbBlock);
}

NTSTATUS CUsbAudioDevice::MasksCallback(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext)
{
    return static_cast<CUsbAudioDevice*>(pContext)->ListMasks(ulOperation, pBlock, cbBlock);
}

NTSTATUS CUsbAudioDevice::SelectCallback(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, PVOID pContext)
{
    return static_cast<CUsbAudioDevice*>(pContext)->SelectCapability(ulOperation, pBlock, cbBlock);
}

// Counts 8 bytes of header, 8 per entry and 12 per row. Two entries with 3 and 1 rows need 8 + (8
// + 36) + (8 + 12) = 72 bytes. The limits on entries and rows must match those in
// WriteCapabilityList, or its size check would no longer cover what it writes.
ULONG CUsbAudioDevice::CapabilityListBytes() const
{
    ULONG ulBytes = 8;
    ULONG ulEntries = m_CapabilityTable.EntryCount;
    if (ulEntries > CAPABILITY_MAX_ENTRIES)
        ulEntries = CAPABILITY_MAX_ENTRIES;
    for (ULONG e = 0; e < ulEntries; ++e)
    {
        ULONG ulRows = m_CapabilityTable.Entries[e].RowCount;
        if (ulRows > CAPABILITY_MAX_ROWS)
            ulRows = CAPABILITY_MAX_ROWS;
        ulBytes += 8 + 12 * ulRows;
    }
    return ulBytes;
}

// Serves both list properties, which have the same layout and size and differ only in the two
// values written per row.
NTSTATUS CUsbAudioDevice::WriteCapabilityList(ULONG ulOperation, PVOID pBlock, ULONG cbBlock, BOOLEAN bMasks)
{
    if (ulOperation != SETTING_READ || !pBlock)
        return STATUS_INVALID_PARAMETER;
    ULONG ulNeeded = CapabilityListBytes();
    // A block of exactly 4 bytes asks for the size. It cannot be meant for the list, whose header
    // alone takes 8.
    if (cbBlock == sizeof(ULONG))
    {
        *(PULONG)pBlock = ulNeeded;
        return STATUS_SUCCESS;
    }
    // This single check covers all writes below, so nothing is written to a block that is too
    // small.
    if (cbBlock < ulNeeded)
        return STATUS_INVALID_PARAMETER;
    PULONG p = (PULONG)pBlock;
    ULONG ulEntries = m_CapabilityTable.EntryCount;
    if (ulEntries > CAPABILITY_MAX_ENTRIES)
        ulEntries = CAPABILITY_MAX_ENTRIES;
    *p++ = 0;
    *p++ = ulEntries;
    for (ULONG e = 0; e < ulEntries; ++e)
    {
        const CAPABILITY_ENTRY& entry = m_CapabilityTable.Entries[e];
        ULONG ulRows = entry.RowCount > CAPABILITY_MAX_ROWS ? CAPABILITY_MAX_ROWS : entry.RowCount;
        *p++ = entry.EntryId;
        *p++ = ulRows;
        for (ULONG r = 0; r < ulRows; ++r)
        {
            *p++ = r;
            *p++ = bMasks ? entry.Rows[r].B : entry.Rows[r].D;
            *p++ = bMasks ? entry.Rows[r].B : entry.Rows[r].A;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUsbAudioDevice::ListCapabilities(ULONG ulOperation, PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    return WriteCapabilityList(ulOperation, pBlock, cbBlock, FALSE);
}

NTSTATUS CUsbAudioDevice::ListMasks(ULONG ulOperation, PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    return WriteCapabilityList(ulOperation, pBlock, cbBlock, TRUE);
}

NTSTATUS CUsbAudioDevice::SelectCapability(ULONG ulOperation, PVOID pBlock, ULONG cbBlock)
{
    PAGED_CODE();
    if (!pBlock)
        return STATUS_INVALID_PARAMETER;
    PULONG p = (PULONG)pBlock;
    ULONG ulEntries = m_CapabilityTable.EntryCount;
    if (ulOperation == SETTING_WRITE && cbBlock >= 3 * sizeof(ULONG))
    {
        // Both limits on p[1] are tested before it indexes Entries; the order of these conditions
        // has to stay.
        if (p[0] != 0 || p[1] >= ulEntries || p[1] >= CAPABILITY_MAX_ENTRIES ||
            p[2] >= m_CapabilityTable.Entries[p[1]].RowCount || p[2] >= CAPABILITY_MAX_ROWS)
            return STATUS_INVALID_PARAMETER;
        m_ulSelectedEntry = p[1];
        m_ulSelectedRow = p[2];
        return STATUS_SUCCESS;
    }
    // A read needs a valid selection and uses it up. With 3 entries the selection becomes 3
    // afterwards, so the next read fails 3 < 3 and is refused until a new write selects something.
    if (ulOperation == SETTING_READ && cbBlock >= 5 * sizeof(ULONG) && m_ulSelectedEntry < ulEntries &&
        m_ulSelectedEntry < CAPABILITY_MAX_ENTRIES)
    {
        const CAPABILITY_ENTRY& entry = m_CapabilityTable.Entries[m_ulSelectedEntry];
        NTSTATUS ntStatus = STATUS_INVALID_PARAMETER;
        if (m_ulSelectedRow < entry.RowCount && m_ulSelectedRow < CAPABILITY_MAX_ROWS)
        {
            p[0] = 0;
            p[1] = m_ulSelectedEntry;
            p[3] = entry.Rows[m_ulSelectedRow].C;
            p[4] = entry.Rows[m_ulSelectedRow].C;
            ntStatus = STATUS_SUCCESS;
        }
        // Forget the selection (no entry past the table is looked at for it).
        m_ulSelectedEntry = ulEntries;
        m_ulSelectedRow = 0;
        return ntStatus;
    }
    return STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------------------------------------------
// IAdapterPowerManagement

void CUsbAudioDevice::PowerChangeState(POWER_STATE NewState)
{
    PAGED_CODE();
    DEVICE_POWER_STATE state = NewState.DeviceState;
    // A repeated state is ignored. m_PowerState starts as unspecified, so the first change to D0
    // does run the full restore.
    if (state == m_PowerState)
        return;
    PHALUSB pHal = Hal();
    if (state == PowerDeviceD0)
    {
        // Registers come first, then the controls on top of them; if the registers fail, no
        // control is sent.
        NTSTATUS ntStatus = RestoreRegisters();
        for (ULONG i = 0; NT_SUCCESS(ntStatus) && i < USBAUDIODEVICE_LISTS; ++i)
            ntStatus = ResendControlList(i);
        // The new state is recorded whatever the restore returned, as the method has no status to
        // give back.
        m_PowerState = state;
        if (pHal)
            pHal->SetTimerResolutionHold(TRUE);
    }
    else if (state == PowerDeviceD1 || state == PowerDeviceD2 || state == PowerDeviceD3)
    {
        // Any other state, such as unspecified, reaches neither branch and leaves m_PowerState as
        // it was.
        m_PowerState = state;
        if (pHal)
            pHal->SetTimerResolutionHold(FALSE);
    }
}

NTSTATUS CUsbAudioDevice::QueryPowerChangeState(POWER_STATE NewStateQuery)
{
    PAGED_CODE();
    DEVICE_POWER_STATE state = NewStateQuery.DeviceState;
    // D1 and D2 are declined here, although PowerChangeState would accept them if they were set.
    return state == PowerDeviceD0 || state == PowerDeviceD3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CUsbAudioDevice::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps)
{
    PAGED_CODE();
    if (!PowerDeviceCaps)
        return STATUS_SUCCESS;
    PowerDeviceCaps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every sleeping state, hibernation and shutdown map to D3, which fits QueryPowerChangeState
    // accepting only D0 and D3.
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s)
        PowerDeviceCaps->DeviceState[s] = PowerDeviceD3;
    // No system or device state is named for wake, so the device is not offered as a wake source.
    PowerDeviceCaps->SystemWake = PowerSystemUnspecified;
    PowerDeviceCaps->DeviceWake = PowerDeviceUnspecified;
    PowerDeviceCaps->WakeFromD0 = 0;
    PowerDeviceCaps->WakeFromD1 = 0;
    PowerDeviceCaps->WakeFromD2 = 0;
    PowerDeviceCaps->WakeFromD3 = 0;
    PowerDeviceCaps->UniqueID = 0;
    PowerDeviceCaps->Removable = 1;
    // Tells the PnP manager that the device may be unplugged without being stopped first.
    PowerDeviceCaps->SurpriseRemovalOK = 1;
    return STATUS_SUCCESS;
}
