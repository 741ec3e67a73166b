/* A user's program against the installed libzuv: opens the emulated device, reads its status and
 * 16 bytes one-shot, with the header's names for the interface and the start mode. */
#include <stdio.h>
#include <zuv.h>

int main(void) {
  zuv_context context = {{0}};
  zuv_status status = {0};
  uint8_t bytes[16] = {0};
  if (zuv_init(&context, ZUV_INTERFACE_SERIAL, "emu", 500, 1760) != ZUV_OK) return 1;
  const int32_t result = zuv_cmd_get_status(&context, &status);
  const int32_t read = zuv_cmd_start(&context, ZUV_START_ONE_SHOT, bytes, sizeof bytes);
  printf("zuv %08X get_status %d initialized %u one_shot %d\n", (unsigned)zuv_version(), (int)result,
         (unsigned)status.initialized, (int)read);
  return zuv_close(&context) != ZUV_OK || result != ZUV_OK || read != ZUV_OK;
}
