// Decoding sessions on libavcodec's H.264 decoder. Each session owns one
// codec context and one thread that decodes the submitted units in order and
// completes each one on that thread. Errors are detected, never concealed:
// a unit whose picture was damaged completes with a non-zero status.
#pragma once

#include "decoder_session.h"

namespace av_session {

// threads: 1 for one decoding thread, more for slice threads (never frame
// threads, which would hold pictures back).
decoder_session::Factory factory(int threads);

}  // namespace av_session
