# OpenImageIO for the native programs that read and write image files (tonemap, engine_probe) and their tests.
# Imported targets are visible per folder, so each folder that needs it includes this file.
find_package(OpenImageIO CONFIG REQUIRED)
# Debian's package lists include folders of optional dependencies that may be missing (opencv4); CMake
# refuses to generate with a missing one, so keep only the folders that exist.
get_target_property(tm_oiio_includes OpenImageIO::OpenImageIO INTERFACE_INCLUDE_DIRECTORIES)
if(tm_oiio_includes)
    set(tm_oiio_existing)
    foreach(dir IN LISTS tm_oiio_includes)
        if(IS_DIRECTORY "${dir}" OR dir MATCHES "^\\$<")
            list(APPEND tm_oiio_existing "${dir}")
        endif()
    endforeach()
    set_target_properties(OpenImageIO::OpenImageIO PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${tm_oiio_existing}")
endif()
