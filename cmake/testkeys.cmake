# Test keys, made once per build folder with the real minisign (no private key is ever committed):
#   testkeys/test.{pub,key}    the key of the test-built updater (NUBILON_TEST_PUBLIC_KEY, target updatekey-test)
#   testkeys/other.{pub,key}   a second key, for signatures the updater must refuse
#   testkeys/sample.txt and its signatures sample.ed.minisig (the current format), sample.legacy.minisig (the
#   older one), sample.other.minisig (the other key), which the unit tests read through a generated header.
# The end-to-end scenarios sign their lists at test time with these keys (tests/e2e/run.py --keys).
find_program(NUBILON_MINISIGN minisign)
if(NOT NUBILON_MINISIGN)
  message(FATAL_ERROR "minisign is needed for the tests (scripts/setup installs it), or configure with "
                      "-DNUBILON_TESTS=OFF")
endif()

set(NUBILON_TEST_KEY_DIR ${CMAKE_BINARY_DIR}/testkeys)
file(MAKE_DIRECTORY ${NUBILON_TEST_KEY_DIR})

function(_nubilon_minisign)
  execute_process(COMMAND ${NUBILON_MINISIGN} ${ARGN} WORKING_DIRECTORY ${NUBILON_TEST_KEY_DIR}
                  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "minisign ${ARGN} failed: ${_err}")
  endif()
endfunction()

foreach(_name test other)
  if(NOT EXISTS ${NUBILON_TEST_KEY_DIR}/${_name}.key OR NOT EXISTS ${NUBILON_TEST_KEY_DIR}/${_name}.pub)
    file(REMOVE ${NUBILON_TEST_KEY_DIR}/${_name}.key ${NUBILON_TEST_KEY_DIR}/${_name}.pub)
    _nubilon_minisign(-G -W -p ${_name}.pub -s ${_name}.key)
  endif()
endforeach()

if(NOT EXISTS ${NUBILON_TEST_KEY_DIR}/sample.other.minisig)
  file(WRITE ${NUBILON_TEST_KEY_DIR}/sample.txt
       "20240101 Tools tools.zip .\\ 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef 99\r\n"
       "20240101 Maps maps.zip maps\\\r\n")
  _nubilon_minisign(-S -s test.key -m sample.txt -x sample.ed.minisig -t "timestamp:1700000000\tfile:sample.txt\thashed")
  _nubilon_minisign(-S -l -s test.key -m sample.txt -x sample.legacy.minisig -t "timestamp:1700000001\tfile:sample.txt")
  _nubilon_minisign(-S -s other.key -m sample.txt -x sample.other.minisig)
endif()

file(STRINGS ${NUBILON_TEST_KEY_DIR}/test.pub _pub_lines)
list(GET _pub_lines 1 NUBILON_TEST_PUBLIC_KEY)
