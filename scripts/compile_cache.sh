# Sourced by scripts/setup and scripts/test (from the top of the checkout).
#
# The release build and the Python suites' `pip install .` compile the core
# libraries from the same sources with the same flags. Through ccache, with
# its cache in build/.ccache, each Python build takes the release build's
# objects and compiles only the module itself.
#
# No base directory: paths stay absolute, so that an object compiled in build/
# is found again from build-py/<tag>/, one folder deeper. The compiler's name
# is part of an object's key: pip's build would otherwise take the one
# Python was built with (g++) where CMake finds c++. Depend mode hashes the
# headers the compiler reports instead of running the preprocessor first. The
# test files include a precompiled header, which ccache caches only with
# that sloppiness (the header's contents are hashed all the same).
#
# Sets qv_cache_flags, the cmake flags of a build that uses the cache, and
# qv_cache_env, the environment of a `pip install .` that does; both are
# empty when ccache is missing, and the builds then compile everything.
qv_cache_flags=()
qv_cache_env=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="$PWD/build/.ccache" CCACHE_BASEDIR="" CCACHE_DEPEND=1 CCACHE_MAXSIZE=2G \
         CCACHE_SLOPPINESS=pch_defines,time_macros
  qv_cache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  qv_cache_env=(CMAKE_CXX_COMPILER_LAUNCHER=ccache CXX="${CXX:-c++}")
fi
