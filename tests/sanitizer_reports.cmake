# MODE=clear empties the folder into which the sanitizers write their reports; MODE=check prints
# every file there and fails when any of them holds a report. A file with a warning alone (such
# as the one AddressSanitizer prints when a posix_spawn child exits on its own stack) is shown
# but does not fail the run.
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE ${REPORT_DIR})
  file(MAKE_DIRECTORY ${REPORT_DIR})
  return()
endif()
file(GLOB files ${REPORT_DIR}/*)
set(reports 0)
foreach(file IN LISTS files)
  file(READ ${file} text)
  message("==== ${file}\n${text}")
  if(text MATCHES "SUMMARY: |ERROR: |FATAL: |CHECK failed|runtime error")
    math(EXPR reports "${reports} + 1")
  endif()
endforeach()
if(reports GREATER 0)
  message(FATAL_ERROR "${reports} sanitizer report(s)")
endif()
message("no sanitizer reports")
