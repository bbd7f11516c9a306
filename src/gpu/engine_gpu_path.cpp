// Engine GPU path. Until the OpenCL backend exists every engine stays on the
// CPU: enable_gpu leaves has_gpu_ false with no reason, and the GPU members are
// never reached.
#include "speed/speed_engine.h"

namespace quorel_kelvaro {

void SpeedEngine::enable_gpu(const std::vector<float>&, int, int) {}

void SpeedEngine::release_device_buffers() {}

SpeedSearchResult SpeedEngine::scores_gpu_topk(const float*, int, int, std::vector<int32_t>&) const {
    return {};
}

void SpeedEngine::bound_stage1_gpu(const float*, const float*, const float*, const float*,
                                   const float*, int, int, int, int, float*) const {}

void SpeedEngine::scores_gpu(const float*, int, float*) const {}

bool SpeedEngine::gpu_available() { return false; }
void SpeedEngine::init_gpu_impl() {}
void SpeedEngine::free_gpu_impl() {}

}  // namespace quorel_kelvaro
