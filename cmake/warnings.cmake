# Per-target warnings: ns48_warnings(<target>) turns on the project's warning
# set, as errors when NS48_WERROR is on.
function(ns48_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${NS48_WERROR}>:-Werror>)
endfunction()
