# Runs the trusted-keys generator on folders made here and checks what it
# writes or refuses. cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P TrustedKeysTest.cmake
set(dev "${SOURCE_DIR}/dev-keys/trusted")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# generate(<folder> <result-var> <output-var>)
function(generate folder result_var output_var)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DKEYS_DIR=${folder} -DDEV_KEYS_DIR=${dev}
            -DTEMPLATE=${SOURCE_DIR}/src/Foundation/PelSignatureBuiltIn.cpp.in
            -DOUTPUT=${WORK_DIR}/out.cpp -P ${SOURCE_DIR}/cmake/PelTrustedKeys.cmake
    RESULT_VARIABLE result ERROR_VARIABLE messages OUTPUT_QUIET)
  set(text "")
  if(result EQUAL 0)
    file(READ "${WORK_DIR}/out.cpp" text)
  endif()
  file(REMOVE "${WORK_DIR}/out.cpp")
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${text}${messages}" PARENT_SCOPE)
endfunction()

# A release folder of made-up public files, none equal to a development one.
function(make_release_folder folder)
  file(REMOVE_RECURSE "${folder}")
  file(MAKE_DIRECTORY "${folder}")
  string(REPEAT "D" 204 data_key)
  string(REPEAT "M" 294 manifest_key)
  string(ASCII 48 130 1 4 48 130 certificate_head)
  string(REPEAT "C" 256 certificate_body)
  string(REPEAT "ab" 32 package_print)
  string(REPEAT "cd" 32 safari_print)
  file(WRITE "${folder}/data-signing.pub.der" "${data_key}")
  file(WRITE "${folder}/manifest-signing.pub.der" "${manifest_key}")
  file(WRITE "${folder}/release-root.cert.der" "${certificate_head}${certificate_body}")
  file(WRITE "${folder}/package-signing.sha256" "${package_print}\n")
  file(WRITE "${folder}/safari-signing.sha256" "${safari_print}\n")
endfunction()

# The development folder: development keys, both RSA keys compiled in.
generate("${dev}" result text)
if(NOT (result EQUAL 0))
  message(FATAL_ERROR "development folder refused: ${text}")
endif()
if(NOT (text MATCHES "PelSignatureTrustsDevelopmentKeys\\(\\) { return true; }"))
  message(FATAL_ERROR "development folder not reported as development")
endif()
if(NOT (text MATCHES "kManifestKey\\[\\] = {\n    0x30, 0x82, 0x01, 0x22,"))
  message(FATAL_ERROR "the manifest key is not a 2048-bit SubjectPublicKeyInfo")
endif()

# A release folder replaces every value and is not development.
set(release "${WORK_DIR}/release")
make_release_folder("${release}")
generate("${release}" result text)
if(NOT (result EQUAL 0))
  message(FATAL_ERROR "release folder refused: ${text}")
endif()
if(NOT (text MATCHES "{ return false; }"))
  message(FATAL_ERROR "release folder reported as development")
endif()
if(NOT (text MATCHES "0x44, 0x44, 0x44"))
  message(FATAL_ERROR "release data key not compiled in")
endif()
if(NOT (text MATCHES "0x4d, 0x4d, 0x4d"))
  message(FATAL_ERROR "release manifest key not compiled in")
endif()
if(NOT (text MATCHES "settings.otherFingerprint = {0xab, 0xab, 0xab"))
  message(FATAL_ERROR "package fingerprint")
endif()
if(NOT (text MATCHES "settings.safariFingerprint = {0xcd, 0xcd, 0xcd"))
  message(FATAL_ERROR "Safari fingerprint")
endif()
if(text MATCHES "0x30, 0x81, 0xc9")
  message(FATAL_ERROR "a development key is still compiled in")
endif()

# One development file among release ones makes a development build.
file(COPY "${dev}/root-ca.cert.der" DESTINATION "${release}")
generate("${release}" result text)
if(NOT (result EQUAL 0))
  message(FATAL_ERROR "mixed folder refused: ${text}")
endif()
if(NOT (text MATCHES "{ return true; }"))
  message(FATAL_ERROR "a development anchor went unnoticed")
endif()

# Folders the generator refuses.
set(cases
  "private key|release-signing.key.pem|-----BEGIN PRIVATE KEY-----"
  "private key under a public name|extra.der|-----BEGIN RSA PRIVATE KEY-----"
  "short manifest key|manifest-signing.pub.der|MMMM"
  "bad fingerprint|package-signing.sha256|not a fingerprint"
  "not a certificate|release-root.cert.der|0123456789")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 file)
  list(GET fields 2 content)
  make_release_folder("${release}")
  file(WRITE "${release}/${file}" "${content}")
  generate("${release}" result text)
  if(result EQUAL 0)
    message(FATAL_ERROR "${name}: accepted")
  endif()
endforeach()

make_release_folder("${release}")
file(REMOVE "${release}/manifest-signing.pub.der")
generate("${release}" result text)
if(result EQUAL 0)
  message(FATAL_ERROR "missing manifest key: accepted")
endif()
message(STATUS "trusted keys generator: all cases pass")
