// libsoxr, loaded on first use: only a job that resamples needs it (and
// loading it starts the OpenMP runtime it links). The tool links this file
// in its place, which forwards each libsoxr function that media/convert.cpp
// calls to the real one (see support/lazy_library.h); the tests link the
// library itself.
#include <soxr.h>

#include "support/lazy_library.h"

namespace kxpcm_tool {
namespace {

// The soname of libsoxr 0.1, in Debian's libsoxr0.
lazy_library soxr("libsoxr.so.0", "libsoxr0", "resampling is done by libsoxr");

} // namespace
} // namespace kxpcm_tool

KX_LAZY_FN(soxr, soxr_t, soxr_create,
           (double input_rate, double output_rate, unsigned num_channels, soxr_error_t *error,
            soxr_io_spec_t const *io_spec, soxr_quality_spec_t const *quality_spec,
            soxr_runtime_spec_t const *runtime_spec),
           (input_rate, output_rate, num_channels, error, io_spec, quality_spec, runtime_spec))
KX_LAZY_FREE(soxr, soxr_delete, (soxr_t resampler), (resampler))
KX_LAZY_FN(soxr, soxr_error_t, soxr_process,
           (soxr_t resampler, soxr_in_t in, size_t ilen, size_t *idone, soxr_out_t out, size_t olen, size_t *odone),
           (resampler, in, ilen, idone, out, olen, odone))
KX_LAZY_FN(soxr, soxr_io_spec_t, soxr_io_spec, (soxr_datatype_t itype, soxr_datatype_t otype), (itype, otype))
KX_LAZY_FN(soxr, soxr_quality_spec_t, soxr_quality_spec, (unsigned long recipe, unsigned long flags), (recipe, flags))
