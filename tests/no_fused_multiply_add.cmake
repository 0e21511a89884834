# Fails when the library holds a fused multiply-add instruction: one rounding
# in place of two would change the bits of the kernels at the width that
# uses it (AVX-512 has them in its base set, and a compiler's pattern
# matching may form them even under -ffp-contract=off).
# Expects -DOBJDUMP and -DLIBRARY.
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY}
                RESULT_VARIABLE rc OUTPUT_VARIABLE listing ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed on ${LIBRARY}: ${err}")
endif()
string(REGEX MATCHALL "[^\n]*\tv?fn?m(add|sub)[a-z0-9]*[ \t][^\n]*" fused "${listing}")
if(fused)
  list(LENGTH fused count)
  list(JOIN fused "\n" lines)
  message(FATAL_ERROR "${count} fused multiply-add instructions in ${LIBRARY}:\n${lines}")
endif()
