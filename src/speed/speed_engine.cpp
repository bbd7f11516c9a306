// Engine object: construction, corpus copy and norms.
#include "speed/speed_engine.h"

namespace quorel_kelvaro {

SpeedEngine::~SpeedEngine() { release_device_buffers(); }

}  // namespace quorel_kelvaro
