#include "pack/backends.h"

namespace kxpcm {

int32_t dvd_setup(pcm_encoder *enc) {
  enc->err_printf("not yet written");
  return 1;
}

} // namespace kxpcm
