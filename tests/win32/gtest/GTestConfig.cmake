# GoogleTest for the cross build: built from the source tree that Debian's
# googletest package installs, with the same targets as an installed copy.
if(NOT TARGET GTest::gtest)
  find_path(TROVASK_GTEST_SOURCE CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH)
  if(NOT TROVASK_GTEST_SOURCE)
    message(FATAL_ERROR "GoogleTest source not found: install the googletest package")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TROVASK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(Target gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${Target})
      add_library(GTest::${Target} ALIAS ${Target})
    endif()
  endforeach()
endif()
set(GTest_FOUND TRUE)
