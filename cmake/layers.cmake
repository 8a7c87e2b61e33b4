# The layers of src/, one folder each, from the bottom up, and the layers
# each one builds on directly. A layer may include its own headers and those
# of every layer below it along these arrows, nothing else: CMakeLists.txt
# links the libraries by this table, and check_layers.cmake refuses a source
# that includes against it.
#
#   base <- records (the terminal's records)
#   base <- platform <- core <- terminal <- inp <- telemetry, diagnostics
#                                              <- intake (also telemetry)
#                                              <- app (everything)
set(ZRN_LAYERS base platform core records terminal inp telemetry diagnostics intake app)
set(ZRN_LAYER_USES_base "")
set(ZRN_LAYER_USES_platform base)
set(ZRN_LAYER_USES_core platform)
set(ZRN_LAYER_USES_records base)
set(ZRN_LAYER_USES_terminal core records)
set(ZRN_LAYER_USES_inp terminal)
set(ZRN_LAYER_USES_telemetry inp)
set(ZRN_LAYER_USES_diagnostics inp)
set(ZRN_LAYER_USES_intake inp telemetry)
set(ZRN_LAYER_USES_app intake telemetry diagnostics)
