// Decoding sessions on libavcodec's H.264 decoder. Each session owns one
// codec context and one thread that decodes the submitted units in order and
// completes each one on that thread. Errors are detected, never concealed:
// a unit whose picture was damaged completes with a non-zero status.
#pragma once

#include "decoder_session.h"

namespace av_session {

// Each session decodes on one thread: with slice threads libavcodec conceals
// a damaged slice and reports nothing, and frame threads would hold pictures
// back.
decoder_session::Factory factory();

}  // namespace av_session
