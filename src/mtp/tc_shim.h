/* The only code that calls libmtp and libusb-1.0: plain functions with
 * callbacks and an untyped user pointer. Strings handed to a callback belong
 * to the shim or the library and are valid only during that call; every
 * callback runs on the calling thread before the shim function returns. */
#ifndef TAMSEL_TC_SHIM_H
#define TAMSEL_TC_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tc_device tc_device; /* an open libmtp device */

typedef void (*tc_scan_callback)(void* user, uint32_t bus, uint8_t address, uint16_t vendor,
                                 uint16_t product, const char* manufacturer, const char* name);
typedef void (*tc_identity_callback)(void* user, const char* friendly, const char* model,
                                     const char* manufacturer);
typedef void (*tc_storage_callback)(void* user, uint32_t id, const char* description,
                                    uint64_t capacity, uint64_t free_bytes);
typedef void (*tc_entry_callback)(void* user, uint32_t id, uint32_t parent, uint32_t storage,
                                  const char* name, uint64_t size, int64_t modified, int folder);
/* Returns non-zero to abandon the running transfer. */
typedef int (*tc_progress_function)(uint64_t sent, uint64_t total, void const* data);

void tc_init(void);
/* The version of the libmtp headers the shim was compiled against. */
const char* tc_version(void);

/* 1 found, 0 not found, -1 error. */
int tc_present(uint32_t bus, uint8_t address, uint16_t vendor, uint16_t product);
/* As tc_present; when both buffers are given, also reads the device's USB
 * manufacturer and product strings into them. */
int tc_usb(uint32_t bus, uint8_t address, uint16_t vendor, uint16_t product, char* manufacturer,
           char* product_name, int length);
/* 0, or -1 when discovery failed. No device attached is not a failure. */
int tc_scan(tc_scan_callback callback, void* user);

/* Opens the attached device at bus and address if its vendor and product ids
 * match. NULL on failure; *other_device is 1 when a device with other ids
 * sits at that address. */
tc_device* tc_open(uint32_t bus, uint8_t address, uint16_t vendor, uint16_t product,
                   int* other_device);
void tc_close(tc_device* device);
void tc_identity(tc_device* device, tc_identity_callback callback, void* user);
/* The first text of the device's error stack, as snprintf. */
int tc_error(tc_device* device, char* buffer, int size);

int tc_storages(tc_device* device, tc_storage_callback callback, void* user);
int tc_list(tc_device* device, uint32_t storage, uint32_t folder, tc_entry_callback callback,
            void* user);
int tc_metadata(tc_device* device, uint32_t object, tc_entry_callback callback, void* user);
/* *object is the new object's id once the device has made it, also when the data
 * then fails to arrive; 0 when no object was made. */
int tc_upload(tc_device* device, int fd, const char* name, uint64_t size, uint32_t storage,
              uint32_t parent, tc_progress_function progress, void const* data, uint32_t* object);
int tc_download(tc_device* device, uint32_t object, int fd, tc_progress_function progress,
                void const* data);
/* 0, or libmtp's non-zero result. */
int tc_delete(tc_device* device, uint32_t object);
/* The new folder's id, 0 on failure. */
uint32_t tc_mkdir(tc_device* device, const char* name, uint32_t storage, uint32_t parent);

#ifdef __cplusplus
}
#endif

#endif
