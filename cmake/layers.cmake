# The layers of src/, one folder each, from the bottom up, and the layers
# each one builds on directly. A layer may include its own headers and those
# of every layer below it along these arrows, nothing else: CMakeLists.txt
# links the libraries by this table, and check_layers.cmake refuses a source
# that includes against it.
#
#   base <- platform <- core <- telemetry
#   base <- records               (the terminal's records, plain values)
#   core, records <- terminal <- diagnostics
#   core, records <- inp
#   inp, terminal, telemetry <- intake <- web
#   web, intake, telemetry, diagnostics <- app
set(ZRN_LAYERS base platform core records terminal inp telemetry diagnostics intake web app)
set(ZRN_LAYER_USES_base "")
set(ZRN_LAYER_USES_platform base)
set(ZRN_LAYER_USES_core platform)
set(ZRN_LAYER_USES_records base)
set(ZRN_LAYER_USES_terminal core records)
set(ZRN_LAYER_USES_inp core records)
set(ZRN_LAYER_USES_telemetry core)
set(ZRN_LAYER_USES_diagnostics terminal)
set(ZRN_LAYER_USES_intake inp terminal telemetry)
set(ZRN_LAYER_USES_web intake)
set(ZRN_LAYER_USES_app web intake telemetry diagnostics)
