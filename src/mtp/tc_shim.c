/* Runs each libmtp or libusb request to its end, hands the results to callbacks and frees the
   library's memory before returning. Operations on an open device clear its error stack first, so
   a tc_error call right after a failure describes that operation and no earlier one. Presence
   checks and USB names go through libusb alone, in a context that lives for one call, while
   scanning and opening start from libmtp's own detection. The macro on this line must stay ahead
   of the includes, because strict C modes otherwise hide strdup. */
#define _POSIX_C_SOURCE 200809L
#include "mtp/tc_shim.h"

#include <libmtp.h>
#include <libusb-1.0/libusb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TC_ROOT_FOLDER 0xFFFFFFFFu
#define TC_UNKNOWN_FILE_TYPE 44 /* LIBMTP_FILETYPE_UNKNOWN */

/* tc_device is never defined; it is libmtp's device pointer under another type, so the cast
   converts nothing. */
static LIBMTP_mtpdevice_t* mtp_device(tc_device* device) { return (LIBMTP_mtpdevice_t*)device; }

/* libmtp takes the root of a storage as folder 0. */
static uint32_t library_folder(uint32_t folder) { return folder == TC_ROOT_FOLDER ? 0 : folder; }

void tc_init(void) { LIBMTP_Init(); }

const char* tc_version(void) { return LIBMTP_VERSION_STRING; }

int tc_present(uint32_t bus, uint8_t address, uint16_t vendor, uint16_t product) {
    /* Without buffers tc_usb compares descriptors only and does not open the device. */
    return tc_usb(bus, address, vendor, product, NULL, NULL, 0);
}

/* Reads string descriptor `index` into `buffer`; the empty text when it cannot. */
static void read_string(libusb_device_handle* handle, uint8_t index, char* buffer, int length) {
    /* One byte is held back for the terminator: with a length of 256 at most 255 bytes arrive, and
       the last index is still free. A device without the string gives index 0, which libusb
       refuses, so the text becomes empty. */
    int count = libusb_get_string_descriptor_ascii(handle, index, (unsigned char*)buffer, length - 1);
    if (count > 0 && count < length)
        buffer[count] = '\0';
    else
        buffer[0] = '\0';
}

int tc_usb(uint32_t bus, uint8_t address, uint16_t vendor, uint16_t product, char* manufacturer,
           char* product_name, int length) {
    /* A private context keeps this lookup apart from other libusb users in the process; each
       return after a successful init must exit it. */
    libusb_context* context = NULL;
    if (libusb_init(&context) != 0) return -1;
    libusb_device** devices = NULL;
    ssize_t count = libusb_get_device_list(context, &devices);
    if (count < 0) {
        libusb_exit(context);
        return -1;
    }
    int found = 0;
    for (ssize_t i = 0; i < count && !found; ++i) {
        libusb_device* device = devices[i];
        if (libusb_get_bus_number(device) != bus || libusb_get_device_address(device) != address)
            continue;
        struct libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        /* Bus and address say where the device sits, the ids say what it is. Both must match,
           since a replug can give the address to another device. */
        if (descriptor.idVendor != vendor || descriptor.idProduct != product) continue;
        /* Set before the strings are read, so a device that cannot be opened, for example for lack
           of permission, still counts as found. */
        found = 1;
        if (manufacturer && product_name && length > 0) {
            libusb_device_handle* handle = NULL;
            if (libusb_open(device, &handle) == 0) {
                read_string(handle, descriptor.iProduct, product_name, length);
                read_string(handle, descriptor.iManufacturer, manufacturer, length);
                libusb_close(handle);
            }
        }
    }
    /* The 1 also drops the list's reference to each device. This has to happen before the context
       is closed. */
    libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return found;
}

int tc_scan(tc_scan_callback callback, void* user) {
    LIBMTP_raw_device_t* raw = NULL;
    int count = 0;
    LIBMTP_error_number_t status = LIBMTP_Detect_Raw_Devices(&raw, &count);
    /* libmtp reports an empty bus as an error code. It is turned into success with no callbacks,
       so the caller gets an empty list and not a fault. */
    if (status == LIBMTP_ERROR_NO_DEVICE_ATTACHED) {
        free(raw);
        return 0;
    }
    if (status != LIBMTP_ERROR_NONE) {
        free(raw);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        /* Zeroed because tc_usb leaves the buffers alone when it cannot open the device; the empty
           first byte then selects the fallback text below. */
        char manufacturer[256] = {0};
        char product[256] = {0};
        const LIBMTP_raw_device_t* device = &raw[i];
        tc_usb(device->bus_location, device->devnum, device->device_entry.vendor_id,
               device->device_entry.product_id, manufacturer, product, (int)sizeof manufacturer);
        const char* vendor_text = manufacturer[0] ? manufacturer : device->device_entry.vendor;
        const char* product_text = product[0] ? product : "MTP 设备";
        callback(user, device->bus_location, device->devnum, device->device_entry.vendor_id,
                 device->device_entry.product_id, vendor_text, product_text);
    }
    free(raw);
    return 0;
}

tc_device* tc_open(uint32_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                   int* other_device) {
    *other_device = 0;
    LIBMTP_raw_device_t* raw = NULL;
    int count = 0;
    /* Detection runs again because the raw entries of an earlier scan were freed with it. No
       attached device also ends here, with NULL and *other_device at 0. */
    if (LIBMTP_Detect_Raw_Devices(&raw, &count) != LIBMTP_ERROR_NONE) {
        free(raw);
        return NULL;
    }
    /* Stays NULL if no entry matches, if the ids differ or if libmtp cannot open the device;
       *other_device singles out the second case. The device is opened uncached, which the
       folder-by-folder listing in tc_list relies on. */
    LIBMTP_mtpdevice_t* device = NULL;
    for (int i = 0; i < count; ++i) {
        if (raw[i].bus_location != bus || raw[i].devnum != address) continue;
        /* After a replug another device may have taken the address. */
        if (raw[i].device_entry.vendor_id != vendor || raw[i].device_entry.product_id != product)
            *other_device = 1;
        else
            device = LIBMTP_Open_Raw_Device_Uncached(&raw[i]);
        /* One device holds an address at a time, so the search ends at the first match, whether or
           not it was opened. */
        break;
    }
    free(raw);
    return (tc_device*)device;
}

void tc_close(tc_device* device) {
    if (device) LIBMTP_Release_Device(mtp_device(device));
}

void tc_identity(tc_device* device, tc_identity_callback callback, void* user) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    /* Each of these may be NULL when the device gives no answer, and the callback must accept
       that. The strings belong to the caller and are freed after the callback has copied what it
       needs. */
    char* friendly = LIBMTP_Get_Friendlyname(mtp);
    char* model = LIBMTP_Get_Modelname(mtp);
    char* manufacturer = LIBMTP_Get_Manufacturername(mtp);
    callback(user, friendly, model, manufacturer);
    free(friendly);
    free(model);
    free(manufacturer);
    /* An unanswered name is no failure here, so the errors such queries leave behind are dropped. */
    LIBMTP_Clear_Errorstack(mtp);
}

int tc_error(tc_device* device, char* buffer, int size) {
    LIBMTP_error_t* stack = LIBMTP_Get_Errorstack(mtp_device(device));
    /* The stack can be empty after a failure, for instance when strdup fails in tc_upload, so a
       general text takes its place. */
    const char* text = stack && stack->error_text ? stack->error_text : "设备没有完成操作";
    return snprintf(buffer, (size_t)size, "%s", text);
}

int tc_storages(tc_device* device, tc_storage_callback callback, void* user) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    /* libmtp returns a positive value when it got only the storage ids. That counts as failure
       too, since capacity and free space would be missing. */
    if (LIBMTP_Get_Storage(mtp, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0) return -1;
    for (LIBMTP_devicestorage_t* storage = mtp->storage; storage; storage = storage->next)
        callback(user, storage->id, storage->StorageDescription, storage->MaxCapacity,
                 storage->FreeSpaceInBytes);
    return 0;
}

static void deliver(LIBMTP_file_t* file, tc_entry_callback callback, void* user) {
    callback(user, file->item_id, file->parent_id, file->storage_id, file->filename,
             file->filesize, (int64_t)file->modificationdate,
             file->filetype == LIBMTP_FILETYPE_FOLDER);
}

int tc_list(tc_device* device, uint32_t storage, uint32_t folder, tc_entry_callback callback,
            void* user) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    /* The folder goes in untranslated: for this call libmtp takes 0xFFFFFFFF as the root, unlike
       the upload and folder creation calls, which go through library_folder. */
    LIBMTP_file_t* files = LIBMTP_Get_Files_And_Folders(mtp, storage, folder);
    /* The listing reports failure only through the error stack. */
    int failed = LIBMTP_Get_Errorstack(mtp) != NULL;
    while (files) {
        /* The link is saved first because destroying the node frees it. The walk also runs after a
           failed listing, so the partial list is freed; its entries still reach the callback and
           the caller discards them. */
        LIBMTP_file_t* next = files->next;
        deliver(files, callback, user);
        LIBMTP_destroy_file_t(files);
        files = next;
    }
    return failed ? -1 : 0;
}

int tc_metadata(tc_device* device, uint32_t object, tc_entry_callback callback, void* user) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    LIBMTP_file_t* file = LIBMTP_Get_Filemetadata(mtp, object);
    if (!file) return -1;
    deliver(file, callback, user);
    LIBMTP_destroy_file_t(file);
    return 0;
}

int tc_upload(tc_device* device, int fd, const char* name, uint64_t size, uint32_t storage,
              uint32_t parent, tc_progress_function progress, void const* data, uint32_t* object) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    LIBMTP_file_t* file = LIBMTP_new_file_t();
    if (!file) return -1;
    /* A heap copy is needed because LIBMTP_destroy_file_t frees the file name with the structure. */
    file->filename = strdup(name);
    if (!file->filename) {
        LIBMTP_destroy_file_t(file);
        return -1;
    }
    file->filesize = size;
    file->filetype = TC_UNKNOWN_FILE_TYPE;
    file->parent_id = library_folder(parent);
    file->storage_id = storage;
    /* On return item_id holds the new object's id, even if the data failed to arrive, and must be
       read before the structure is destroyed. The early returns above do not write *object, so the
       caller sets it to 0 beforehand. */
    int result = LIBMTP_Send_File_From_File_Descriptor(mtp, fd, file, progress, data);
    *object = file->item_id;
    LIBMTP_destroy_file_t(file);
    return result;
}

int tc_download(tc_device* device, uint32_t object, int fd, tc_progress_function progress,
                void const* data) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    return LIBMTP_Get_File_To_File_Descriptor(mtp, object, fd, progress, data);
}

int tc_delete(tc_device* device, uint32_t object) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    return LIBMTP_Delete_Object(mtp, object);
}

uint32_t tc_mkdir(tc_device* device, const char* name, uint32_t storage, uint32_t parent) {
    LIBMTP_mtpdevice_t* mtp = mtp_device(device);
    LIBMTP_Clear_Errorstack(mtp);
    /* libmtp takes a writable name and may alter it to suit the device, so it gets a copy and the
       caller's string stays as it was. */
    char* copy = strdup(name);
    if (!copy) return 0;
    uint32_t id = LIBMTP_Create_Folder(mtp, copy, library_folder(parent), storage);
    free(copy);
    return id;
}
