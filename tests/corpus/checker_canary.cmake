# The checker must notice broken images, not only pass good ones. Two
# canaries from the corpus_rewrite run, each of 50 rewritten classes:
#   1. the manifest gives each class the next class number, so every
#      tracker call in the images pushes the wrong one;
#   2. the input classes stand in for the new images, so no tracker call
#      is there at all.
# Both times the checker must fail all 50 classes and exit non-zero.
#   cmake -DJAVA=... -DCLASSPATH=... -DINPUTS=... -DOUTPUTS=... -DMANIFEST=... -DWORK=... -P checker_canary.cmake
set(sample_size 50)
file(STRINGS "${MANIFEST}" lines REGEX " rewritten ")
list(SUBLIST lines 0 ${sample_size} sample)
list(LENGTH sample count)
if(NOT count EQUAL sample_size)
  message(FATAL_ERROR "the manifest lists only ${count} rewritten classes")
endif()

file(MAKE_DIRECTORY "${WORK}")
set(wrong_numbers "")
set(as_they_were "")
foreach(line IN LISTS sample)
  string(REGEX MATCH "^([0-9]+) rewritten (.*)$" ignored "${line}")
  math(EXPR next "${CMAKE_MATCH_1} + 1")
  string(APPEND wrong_numbers "${next} rewritten ${CMAKE_MATCH_2}\n")
  string(APPEND as_they_were "${line}\n")
endforeach()
file(WRITE "${WORK}/wrong-numbers.txt" "${wrong_numbers}")
file(WRITE "${WORK}/as-they-were.txt" "${as_they_were}")

function(expect_all_failing name outputs manifest)
  execute_process(
    COMMAND "${JAVA}" -cp "${CLASSPATH}" vellox.corpus.CorpusChecker
            --inputs "${INPUTS}" --outputs "${outputs}" --manifest "${manifest}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(status EQUAL 0 OR NOT output MATCHES "rewritten classes: 0 of ${sample_size} pass")
    message(FATAL_ERROR "canary '${name}': the checker did not fail every class (status ${status}):\n${output}${errors}")
  endif()
  message(STATUS "canary '${name}': all ${sample_size} classes failed, as they must")
endfunction()

expect_all_failing("wrong class numbers" "${OUTPUTS}" "${WORK}/wrong-numbers.txt")
expect_all_failing("input images" "${INPUTS}" "${WORK}/as-they-were.txt")
