/* Preloaded into QEMU by the MTP test guest. QEMU's usb-mtp device converts file
 * names between the host's bytes and MTP's UTF-16 with mbstowcs and wcstombs, in
 * whatever locale QEMU runs; QEMU never sets one, so in the "C" locale every name
 * outside ASCII would reach the guest as "Oops". Host file names are UTF-8 here. */
#include <locale.h>

__attribute__((constructor)) static void use_utf8_names(void) {
    setlocale(LC_CTYPE, "C.UTF-8");
}
