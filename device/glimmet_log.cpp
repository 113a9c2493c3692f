#include "glimmet_log.h"

namespace glimmet::log {

std::string Prefix(const char* unit, const char* function) {
    return std::string("[") + unit + ":(" + function + ")]";
}

}  // namespace glimmet::log
