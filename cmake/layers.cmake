# The layers of src/, one folder each, from the bottom up, and the layers
# each one builds on directly. A layer may include its own headers and those
# of every layer below it along these arrows, nothing else: CMakeLists.txt
# links the libraries by this table, and check_layers.cmake refuses a source
# that includes against it.
#
#   base <- platform <- core <- terminal <- inp <- telemetry, diagnostics
#                                              <- intake (also telemetry) <- web
#                                              <- app (everything)
set(ZRN_LAYERS base platform core terminal inp telemetry diagnostics intake web app)
set(ZRN_LAYER_USES_base "")
set(ZRN_LAYER_USES_platform base)
set(ZRN_LAYER_USES_core platform)
set(ZRN_LAYER_USES_terminal core)
set(ZRN_LAYER_USES_inp terminal)
set(ZRN_LAYER_USES_telemetry inp)
set(ZRN_LAYER_USES_diagnostics inp)
set(ZRN_LAYER_USES_intake inp telemetry)
set(ZRN_LAYER_USES_web intake)
set(ZRN_LAYER_USES_app web intake telemetry diagnostics)
