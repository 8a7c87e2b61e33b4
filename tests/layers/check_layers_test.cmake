# Runs cmake/check_layers.cmake on small source trees, one per case, and
# checks that it accepts the trees that keep to the layers and refuses the
# others, naming the file, the include and the layers allowed.
#
#   cmake -DZRN_CHECK=<check_layers.cmake> -DZRN_WORK=<scratch folder> -P check_layers_test.cmake
cmake_minimum_required(VERSION 3.25)

# name | file under src/ | its include | expected: ok, or the message part
set(cases
  "down one layer|core/status.cpp|platform/fs.h|ok"
  "down many layers|app/main.cpp|base/error.h|ok"
  "own layer, from a header|terminal/json.h|terminal/request.h|ok"
  "both on the records|inp/invoice.h|records/records.h|ok"
  "intake beside telemetry|intake/hold.cpp|telemetry/telemetry.h|ok"
  "a test reaches up|core/status_test.cpp|intake/inbox.h|ok"
  "not a layer|inp/inp.cpp|nlohmann/json.hpp|ok"
  "core up to intake|core/status.cpp|intake/detection.h|src/core/status.cpp:3: includes \"intake/detection.h\", but core may include only base, platform, core"
  "platform header up to core|platform/fs.h|core/stop_signals.h|src/platform/fs.h:3: includes \"core/stop_signals.h\", but platform may include only base, platform"
  "telemetry sideways to intake|telemetry/telemetry.cpp|intake/pipeline.h|but telemetry may include only base, platform, core, telemetry"
  "telemetry up to terminal|telemetry/telemetry.cpp|terminal/client.h|but telemetry may include only base, platform, core, telemetry"
  "inp up to the terminal client|inp/invoice.h|terminal/client.h|but inp may include only base, platform, core, records, inp"
  "records up to core|records/records.h|core/config.h|but records may include only base, records"
  "diagnostics sideways to telemetry|diagnostics/commands.cpp|telemetry/telemetry.h|diagnostics may include only base, platform, core, records, terminal, diagnostics"
  "base up to platform|base/utf8.cpp|platform/fs.h|base may include only base"
  "folder outside the layers|extra/thing.cpp|base/error.h|src/extra/ is not a layer"
)

set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 header)
  list(GET fields 3 expected)
  set(root ${ZRN_WORK}/case)
  file(REMOVE_RECURSE ${root})
  # The include comes third, after a comment and a standard header, so that
  # the reported line number is checked too.
  file(WRITE ${root}/src/${file} "// a fixture\n#include <string>\n#  include \"${header}\"\n")
  # A layer folder that keeps to the rules beside it: only the bad file counts.
  file(WRITE ${root}/src/base/fine.h "#pragma once\n#include \"base/other.h\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DZRN_SOURCE_ROOT=${root}/src
                          -DZRN_LAYER_STAMP=${root}/stamp -P ${ZRN_CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # CMake wraps a long message; undo it before looking for the text.
  string(REGEX REPLACE "[ \n]+" " " out "${out}")
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0 OR NOT EXISTS ${root}/stamp)
      message(SEND_ERROR "${name}: refused, expected accepted:\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  else()
    string(FIND "${out}" "${expected}" at)
    if(rc EQUAL 0 OR EXISTS ${root}/stamp)
      message(SEND_ERROR "${name}: accepted, expected refused")
      math(EXPR failures "${failures} + 1")
    elseif(at EQUAL -1)
      message(SEND_ERROR "${name}: refused without \"${expected}\":\n${out}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
list(LENGTH cases total)
message(STATUS "layer check: ${total} cases, ${failures} failed")
