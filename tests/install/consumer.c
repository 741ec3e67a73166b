/* A user's program against the installed libzuv: opens the emulated device, reads its status. */
#include <stdio.h>
#include <zuv.h>

int main(void) {
  zuv_context context = {{0}};
  zuv_status status = {0};
  if (zuv_init(&context, 0, "emu", 500, 1760) != ZUV_OK) return 1;
  const int32_t result = zuv_cmd_get_status(&context, &status);
  printf("zuv %08X get_status %d initialized %u\n", (unsigned)zuv_version(), (int)result, (unsigned)status.initialized);
  return zuv_close(&context) != ZUV_OK || result != ZUV_OK;
}
