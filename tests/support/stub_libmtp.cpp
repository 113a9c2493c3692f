// The libmtp and libusb functions the shim calls, as declared by their headers,
// served from stub::library().
#include "stub_libmtp.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

// The libusb header only declares this type; defining it here lets each libusb_init allocate a
// distinct context and libusb_exit delete it.
struct libusb_context {};
// Holds a copy of the scripted device, so later edits to the library's list do not reach devices
// already handed out.
struct libusb_device {
    stub::UsbDevice usb;
};
// Borrows its device without a reference count, so strings must be read before the device list is
// freed with its devices.
struct libusb_device_handle {
    libusb_device* device;
};

namespace stub {

// One state for the whole process, built on first use. It keeps scripts, logs and counters between
// tests until something resets it.
Library& library() {
    static Library state;
    return state;
}

namespace {

// The one device that counts as open, or null; use() compares every device argument with it.
LIBMTP_mtpdevice_t* open_device = nullptr;
// These vectors own the linked lists lent to the caller, who must not free them. The next call
// that builds the same list invalidates the earlier one.
std::vector<LIBMTP_error_t> error_nodes;
std::vector<LIBMTP_devicestorage_t> storage_nodes;
std::vector<std::string> storage_texts;

// Allocated with strdup because the receiver releases it with free(); an absent text becomes a
// null pointer.
char* copy(const std::optional<std::string>& text) {
    return text ? strdup(text->c_str()) : nullptr;
}

// Checks the device argument and logs the call.
void use(LIBMTP_mtpdevice_t* device, const char* call) {
    // Misuse is recorded rather than stopping the call, so the test can check the list afterwards.
    if (!device || device != open_device)
        library().misuse.push_back(std::string(call) + " on a device that is not open");
    library().calls.push_back(call);
}

// The operation's failure, if one is scripted: its text joins the error stack.
bool fails() {
    Library& lib = library();
    // The texts are appended on every failing call, so two failures with one scripted text leave
    // two entries until the stack is cleared.
    if (lib.failing) lib.errors.insert(lib.errors.end(), lib.failure.begin(), lib.failure.end());
    return lib.failing;
}

// Allocated with calloc to match the free() in LIBMTP_destroy_file_t, which also takes back the
// live_files count; `next` starts out null.
LIBMTP_file_t* new_record(const File& file) {
    auto* record = static_cast<LIBMTP_file_t*>(calloc(1, sizeof(LIBMTP_file_t)));
    record->item_id = file.id;
    record->parent_id = file.parent;
    record->storage_id = file.storage;
    record->filename = copy(file.name);
    record->filesize = file.size;
    record->modificationdate = static_cast<time_t>(file.modified);
    record->filetype = static_cast<LIBMTP_filetype_t>(file.type);
    ++library().live_files;
    return record;
}

// Plays the scripted progress reports without moving any bytes. If the callback answers 0 and then
// 1, answers holds {0, 1}, the cancel text joins the errors and the result is -1, whatever reports
// remain.
int transfer(LIBMTP_progressfunc_t const progress, void const* const data) {
    Library& lib = library();
    for (std::size_t i = 0; i < lib.reports.size(); ++i) {
        lib.answers.push_back(progress(lib.reports[i], lib.report_total, data));
        // Runs after the answer is stored and before it is acted on, so a hook can change the
        // script between two reports, for instance by setting `failing`.
        if (lib.after_report) lib.after_report(i);
        if (lib.answers.back() != 0) {
            lib.errors.push_back(kCancelled);
            return -1;
        }
    }
    return fails() ? -1 : 0;
}

}  // namespace

}  // namespace stub

using stub::library;

void LIBMTP_Init(void) {}

LIBMTP_error_number_t LIBMTP_Detect_Raw_Devices(LIBMTP_raw_device_t** devices, int* count) {
    const auto& raw = library().raw;
    // Handed out whatever the result, so that every path must free it.
    auto* list =
        static_cast<LIBMTP_raw_device_t*>(calloc(raw.size() + 1, sizeof(LIBMTP_raw_device_t)));
    // The extra element in the allocation keeps it non-empty when no device is scripted. Vendor
    // names point into the library's own strings, so `raw` must stay unchanged while the list is
    // in use.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        list[i].bus_location = raw[i].bus;
        list[i].devnum = raw[i].address;
        list[i].device_entry.vendor_id = raw[i].vendor;
        list[i].device_entry.product_id = raw[i].product;
        list[i].device_entry.vendor = const_cast<char*>(raw[i].vendor_name.c_str());
    }
    *devices = list;
    *count = static_cast<int>(raw.size());
    return library().detect;
}

LIBMTP_mtpdevice_t* LIBMTP_Open_Raw_Device_Uncached(LIBMTP_raw_device_t* raw) {
    stub::Library& lib = library();
    // Recorded before the failure check, so a test can see which device was asked for even when
    // opening fails.
    lib.opened = stub::RawDevice{raw->bus_location, raw->devnum, raw->device_entry.vendor_id,
                                 raw->device_entry.product_id, raw->device_entry.vendor};
    if (lib.open_fails) return nullptr;
    if (stub::open_device) lib.misuse.push_back("a second device opened");
    stub::open_device = static_cast<LIBMTP_mtpdevice_t*>(calloc(1, sizeof(LIBMTP_mtpdevice_t)));
    ++lib.live_devices;
    return stub::open_device;
}

void LIBMTP_Release_Device(LIBMTP_mtpdevice_t* device) {
    stub::use(device, "LIBMTP_Release_Device");
    free(device);
    // Cleared so that any later call with the released pointer is logged as misuse.
    stub::open_device = nullptr;
    --library().live_devices;
}

char* LIBMTP_Get_Friendlyname(LIBMTP_mtpdevice_t* device) {
    stub::use(device, "LIBMTP_Get_Friendlyname");
    // The result is ignored on purpose of the script: a failing read adds its texts to the error
    // stack and still returns the name.
    stub::fails();
    return stub::copy(library().friendly);
}

char* LIBMTP_Get_Modelname(LIBMTP_mtpdevice_t* device) {
    stub::use(device, "LIBMTP_Get_Modelname");
    return stub::copy(library().model);
}

char* LIBMTP_Get_Manufacturername(LIBMTP_mtpdevice_t* device) {
    stub::use(device, "LIBMTP_Get_Manufacturername");
    return stub::copy(library().manufacturer);
}

LIBMTP_error_t* LIBMTP_Get_Errorstack(LIBMTP_mtpdevice_t* device) {
    stub::use(device, "LIBMTP_Get_Errorstack");
    auto& errors = library().errors;
    // Sized in full before any node is linked, because growing the vector would move the nodes.
    // Three errors give 0 to 1 to 2 to null.
    stub::error_nodes.assign(errors.size(), LIBMTP_error_t{});
    for (std::size_t i = 0; i < errors.size(); ++i) {
        stub::error_nodes[i].errornumber = LIBMTP_ERROR_GENERAL;
        stub::error_nodes[i].error_text = errors[i] ? errors[i]->data() : nullptr;
        if (i + 1 < errors.size()) stub::error_nodes[i].next = &stub::error_nodes[i + 1];
    }
    return errors.empty() ? nullptr : stub::error_nodes.data();
}

void LIBMTP_Clear_Errorstack(LIBMTP_mtpdevice_t* device) {
    stub::use(device, "LIBMTP_Clear_Errorstack");
    // The nodes lent by LIBMTP_Get_Errorstack point into these strings, so their texts must be
    // copied before this call.
    library().errors.clear();
}

int LIBMTP_Get_Storage(LIBMTP_mtpdevice_t* device, int const sortby) {
    stub::use(device, "LIBMTP_Get_Storage");
    if (sortby != LIBMTP_STORAGE_SORTBY_NOTSORTED) library().misuse.push_back("storages sorted");
    // Returns before device->storage is touched, so a failed call leaves the previous list in
    // place, or null on a fresh device.
    if (stub::fails()) return -1;
    const auto& storages = library().storages;
    stub::storage_nodes.assign(storages.size(), LIBMTP_devicestorage_t{});
    // All strings exist before their data() pointers are taken; adding them one by one could move
    // short texts and leave the nodes dangling.
    stub::storage_texts.assign(storages.size(), "");
    for (std::size_t i = 0; i < storages.size(); ++i) {
        auto& node = stub::storage_nodes[i];
        node.id = storages[i].id;
        node.MaxCapacity = storages[i].capacity;
        node.FreeSpaceInBytes = storages[i].free;
        if (storages[i].description) {
            stub::storage_texts[i] = *storages[i].description;
            node.StorageDescription = stub::storage_texts[i].data();
        }
        if (i + 1 < storages.size()) node.next = &stub::storage_nodes[i + 1];
    }
    device->storage = storages.empty() ? nullptr : stub::storage_nodes.data();
    return 0;
}

LIBMTP_file_t* LIBMTP_new_file_t(void) {
    ++library().live_files;
    return static_cast<LIBMTP_file_t*>(calloc(1, sizeof(LIBMTP_file_t)));
}

void LIBMTP_destroy_file_t(LIBMTP_file_t* file) {
    if (!file) return;
    // The name is released with free(), so a caller that fills in a record must allocate it with
    // malloc or strdup.
    free(file->filename);
    free(file);
    --library().live_files;
}

LIBMTP_file_t* LIBMTP_Get_Files_And_Folders(LIBMTP_mtpdevice_t* device, uint32_t const storage,
                                            uint32_t const parent) {
    stub::use(device, "LIBMTP_Get_Files_And_Folders");
    stub::Library& lib = library();
    lib.listed_storage = storage;
    lib.listed_folder = parent;
    stub::fails();  // a listing fails only through the error stack
    LIBMTP_file_t* first = nullptr;
    // Records are put in front of the list, so walking backwards keeps the scripted order: for A,
    // B, C the list grows as C, then B C, then A B C. Storage and folder are only recorded and do
    // not filter the files.
    for (auto file = lib.files.rbegin(); file != lib.files.rend(); ++file) {
        LIBMTP_file_t* record = stub::new_record(*file);
        record->next = first;
        first = record;
    }
    return first;
}

LIBMTP_file_t* LIBMTP_Get_Filemetadata(LIBMTP_mtpdevice_t* device, uint32_t const id) {
    stub::use(device, "LIBMTP_Get_Filemetadata");
    const auto& files = library().files;
    auto file = std::ranges::find(files, id, &stub::File::id);
    // fails() comes first so that its texts are added even for an unknown id; an unknown id alone
    // returns null with no error text.
    if (stub::fails() || file == files.end()) return nullptr;
    return stub::new_record(*file);
}

int LIBMTP_Send_File_From_File_Descriptor(LIBMTP_mtpdevice_t* device, int const fd,
                                          LIBMTP_file_t* const file,
                                          LIBMTP_progressfunc_t const progress,
                                          void const* const data) {
    stub::use(device, "LIBMTP_Send_File_From_File_Descriptor");
    stub::Library& lib = library();
    lib.fd = fd;
    // Copied, since the record still belongs to the caller and may be destroyed after the call.
    lib.sent = stub::File{
        .parent = file->parent_id,
        .storage = file->storage_id,
        .name = file->filename ? std::optional<std::string>(file->filename) : std::nullopt,
        .size = file->filesize,
        .type = file->filetype};
    if (stub::fails()) return -1;
    // Set before the first report, so a transfer cancelled midway still tells the caller which
    // object was begun. A failure scripted from the start returns above and leaves the id alone.
    file->item_id = lib.new_id;
    return stub::transfer(progress, data);
}

int LIBMTP_Get_File_To_File_Descriptor(LIBMTP_mtpdevice_t* device, uint32_t const, int const fd,
                                       LIBMTP_progressfunc_t const progress,
                                       void const* const data) {
    stub::use(device, "LIBMTP_Get_File_To_File_Descriptor");
    library().fd = fd;
    // Unlike sending, a scripted failure shows only after all reports have been played, unless the
    // callback cancels first.
    return stub::transfer(progress, data);
}

int LIBMTP_Delete_Object(LIBMTP_mtpdevice_t* device, uint32_t) {
    stub::use(device, "LIBMTP_Delete_Object");
    return stub::fails() ? -1 : 0;
}

uint32_t LIBMTP_Create_Folder(LIBMTP_mtpdevice_t* device, char* name, uint32_t parent,
                              uint32_t storage) {
    stub::use(device, "LIBMTP_Create_Folder");
    library().created = stub::File{.parent = parent, .storage = storage, .name = name};
    // Zero is the failure value here, so new_id must be non-zero for a success to be recognised.
    return stub::fails() ? 0 : library().new_id;
}

int LIBUSB_CALL libusb_init(libusb_context** context) {
    if (library().usb_init_fails) return LIBUSB_ERROR_OTHER;
    *context = new libusb_context;
    ++library().live_contexts;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* context) {
    if (!context) library().misuse.push_back("libusb_exit of the default context");
    delete context;
    --library().live_contexts;
}

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* context, libusb_device*** list) {
    stub::Library& lib = library();
    if (!context) lib.misuse.push_back("libusb_get_device_list on the default context");
    if (lib.usb_list_fails) return LIBUSB_ERROR_NO_MEM;
    *list = new libusb_device*[lib.usb.size() + 1]();
    // The array has one element more than there are devices and starts zeroed, which leaves the
    // null that libusb_free_device_list stops at.
    for (std::size_t i = 0; i < lib.usb.size(); ++i) (*list)[i] = new libusb_device{lib.usb[i]};
    ++lib.live_lists;
    lib.live_usb_devices += static_cast<int>(lib.usb.size());
    return static_cast<ssize_t>(lib.usb.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (!list) return;
    // With unref_devices 0 only the array is freed; the devices stay counted in live_usb_devices,
    // apart from live_lists.
    for (libusb_device** device = list; *device && unref_devices; ++device) {
        delete *device;
        --library().live_usb_devices;
    }
    delete[] list;
    --library().live_lists;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device) {
    return device->usb.bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device) {
    return device->usb.address;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device,
                                             struct libusb_device_descriptor* descriptor) {
    if (device->usb.descriptor_fails) return LIBUSB_ERROR_IO;
    *descriptor = libusb_device_descriptor{};
    descriptor->idVendor = device->usb.vendor;
    descriptor->idProduct = device->usb.product;
    descriptor->iManufacturer = device->usb.manufacturer_index;
    descriptor->iProduct = device->usb.product_index;
    return 0;
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle) {
    // A refused open leaves `*handle` unset and uncounted, so there is nothing to close.
    if (device->usb.open_fails) return LIBUSB_ERROR_ACCESS;
    *handle = new libusb_device_handle{device};
    ++library().live_handles;
    return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
    delete handle;
    --library().live_handles;
}

// Copies at most `length` bytes and, unlike libusb, no terminating NUL.
int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* data, int length) {
    const auto& strings = handle->device->usb.strings;
    auto text = strings.find(index);
    // Index 0 means "no string" in a USB descriptor, so it is refused even if the script has an
    // entry for it.
    if (index == 0 || text == strings.end()) return LIBUSB_ERROR_INVALID_PARAM;
    // "Maker" with length 3 copies "Mak" and returns 3; with length 256 it returns 5. The caller
    // must go by the returned count.
    int count = std::min(length, static_cast<int>(text->second.size()));
    memcpy(data, text->second.data(), static_cast<std::size_t>(count));
    return count;
}
