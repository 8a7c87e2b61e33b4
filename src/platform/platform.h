// The platform layer: everything that differs between Windows and POSIX.
//
// Each facility has an OS-neutral header in this folder and one
// implementation file per OS in posix/ and windows/, chosen by CMake. Code
// outside src/platform/ includes only these headers and never an OS header.
#pragma once

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/http.h"
#include "platform/paths.h"
