#pragma once

#include "config/context.hpp"

namespace qv::config {

// The 32x32 image of icons/icon.ico, decoded at build time (generated source).
IconImage embedded_window_icon();

}  // namespace qv::config
