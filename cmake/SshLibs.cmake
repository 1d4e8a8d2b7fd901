# Finds libssh2 (>= 1.11.1) and libssh (>= 0.11.0) and defines
#   orvane::libssh2  orvane::libssh
# imported targets that carry the include directory and everything a static
# link needs (OpenSSL, zlib, threads).
#
# The static builds that scripts/build_ssh_libs.sh puts into
# ${PROJECT_SOURCE_DIR}/.deps/prefix win over the system's. The system's
# libssh2 is used when the prefix has none and it is new enough; libssh comes
# from the prefix only, whatever the system has: its build there takes in
# packets of up to 4 MiB, a packaged one none above 256 KiB, which ends a
# terminal that the server sends larger ones (the limit is internal to
# libssh, so no header tells the two apart). Configuration stops with a
# pointer to scripts/setup.sh otherwise.
#
# The prefix is checked on every configure rather than cached, so a build
# tree configured before the prefix was filled picks it up on the next run.

include_guard(GLOBAL)

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

set(ORVANE_SSH_PREFIX "${PROJECT_SOURCE_DIR}/.deps/prefix")

set(_orvane_ssh_link_deps OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)

# Reads the version declared in the first of the given headers that has one:
# a quoted string define, or MAJOR/MINOR/MICRO defines under a stem.
function(_orvane_ssh_header_version out include_dir headers string_define numeric_stem)
  foreach(header IN LISTS headers)
    set(path "${include_dir}/${header}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" lines REGEX "#define[ \t]+[A-Z0-9_]+VERSION")
    foreach(line IN LISTS lines)
      if(string_define AND line MATCHES "#define[ \t]+${string_define}[ \t]+\"([0-9]+\\.[0-9]+\\.[0-9]+)")
        set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
    if(numeric_stem)
      set(parts "")
      foreach(part MAJOR MINOR MICRO)
        foreach(line IN LISTS lines)
          if(line MATCHES "#define[ \t]+${numeric_stem}_${part}[ \t]+([0-9]+)")
            list(APPEND parts "${CMAKE_MATCH_1}")
            break()
          endif()
        endforeach()
      endforeach()
      list(LENGTH parts count)
      if(count EQUAL 3)
        list(JOIN parts "." version)
        set(${out} "${version}" PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Defines the imported target orvane::<NAME> from the prefix's static build,
# or else from the system unless SYSTEM_REFUSED, and stops configuration when
# neither is usable.
#   NAME             library file stem (libssh2, libssh)
#   LINK_NAME        name for find_library (ssh2, ssh)
#   HEADER           header, relative to the include dir, to anchor on
#   VERSION_HEADERS  headers that may declare the version, in order
#   VERSION_STRING   define holding the version as a string, if any
#   VERSION_STEM     stem of <STEM>_MAJOR/_MINOR/_MICRO defines, if any
#   MIN_VERSION      oldest acceptable version
#   SYSTEM_REFUSED   why the system's library is never used, if it is not
function(_orvane_ssh_find)
  cmake_parse_arguments(PARSE_ARGV 0 arg ""
    "NAME;LINK_NAME;HEADER;VERSION_STRING;VERSION_STEM;MIN_VERSION;SYSTEM_REFUSED" "VERSION_HEADERS")
  string(TOUPPER "${arg_NAME}" upper)
  set(prefix_lib "${ORVANE_SSH_PREFIX}/lib/${arg_NAME}.a")
  set(prefix_inc "${ORVANE_SSH_PREFIX}/include")

  if(EXISTS "${prefix_lib}" AND EXISTS "${prefix_inc}/${arg_HEADER}")
    set(library "${prefix_lib}")
    set(include_dir "${prefix_inc}")
    set(kind STATIC)
    set(origin "${ORVANE_SSH_PREFIX}")
  elseif(arg_SYSTEM_REFUSED)
    message(FATAL_ERROR
      "${arg_NAME} is taken only from ${ORVANE_SSH_PREFIX}, which has none: "
      "${arg_SYSTEM_REFUSED}.\n"
      "Run scripts/setup.sh to build it into ${ORVANE_SSH_PREFIX}, "
      "then configure again.")
  else()
    find_path(ORVANE_${upper}_INCLUDE_DIR NAMES "${arg_HEADER}")
    find_library(ORVANE_${upper}_LIBRARY NAMES "${arg_LINK_NAME}")
    set(library "${ORVANE_${upper}_LIBRARY}")
    set(include_dir "${ORVANE_${upper}_INCLUDE_DIR}")
    set(kind UNKNOWN)
    set(origin "the system")
  endif()

  set(version "")
  if(include_dir)
    _orvane_ssh_header_version(version "${include_dir}" "${arg_VERSION_HEADERS}"
                               "${arg_VERSION_STRING}" "${arg_VERSION_STEM}")
  endif()

  if(NOT library OR NOT include_dir OR version STREQUAL ""
     OR version VERSION_LESS arg_MIN_VERSION)
    # Forget a system hit so that the next configure looks again.
    unset(ORVANE_${upper}_INCLUDE_DIR CACHE)
    unset(ORVANE_${upper}_LIBRARY CACHE)
    if(NOT library OR NOT include_dir)
      set(found "not found")
    elseif(version STREQUAL "")
      set(found "found in ${origin}, but its version could not be read")
    else()
      set(found "${origin} has ${version}")
    endif()
    message(FATAL_ERROR
      "${arg_NAME} >= ${arg_MIN_VERSION} is required (${found}).\n"
      "Run scripts/setup.sh to build it into ${ORVANE_SSH_PREFIX}, "
      "then configure again.")
  endif()

  add_library(orvane::${arg_NAME} ${kind} IMPORTED GLOBAL)
  set_target_properties(orvane::${arg_NAME} PROPERTIES
    IMPORTED_LOCATION "${library}"
    IMPORTED_LINK_INTERFACE_LANGUAGES "C"
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_LINK_LIBRARIES "${_orvane_ssh_link_deps}")
  message(STATUS "${arg_NAME} ${version}: ${library}")
endfunction()

if(NOT TARGET orvane::libssh2)
  _orvane_ssh_find(NAME libssh2 LINK_NAME ssh2 HEADER libssh2.h
                   VERSION_HEADERS libssh2.h VERSION_STRING LIBSSH2_VERSION
                   MIN_VERSION 1.11.1)
endif()
if(NOT TARGET orvane::libssh)
  # 0.11 declares its version in libssh_version.h, 0.10 in libssh.h.
  _orvane_ssh_find(NAME libssh LINK_NAME ssh HEADER libssh/libssh.h
                   VERSION_HEADERS libssh/libssh_version.h libssh/libssh.h
                   VERSION_STEM LIBSSH_VERSION
                   MIN_VERSION 0.11.0
                   SYSTEM_REFUSED "a packaged libssh takes in no packet above 256 KiB, where the SSH terminal needs the 4 MiB limit of the build that scripts/build_ssh_libs.sh makes")
endif()
