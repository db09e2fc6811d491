# Installing the plug-in where Linux VST3 hosts look for it, and the Debian package of it.
#
#   cmake --install build --prefix /usr        for every user: /usr/lib/vst3/Quorvin.vst3
#   cmake --install build --component user     for the user running it: ~/.vst3/Quorvin.vst3
#   cpack --config build/CPackConfig.cmake     build/quorvin_<version>_amd64.deb (into /usr/lib/vst3)
#
# The bundle holds the module and, beside it, the engine, where the plug-in looks for it:
#   Quorvin.vst3/Contents/<arch>-linux/Quorvin.so
#   Quorvin.vst3/Contents/Helpers/Quorvin Engine.app/Contents/MacOS/Quorvin Engine

# Under /usr by default, the folder hosts scan; /usr/local/lib/vst3 (a --prefix of /usr/local)
# is scanned too.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
    set(CMAKE_INSTALL_PREFIX "/usr" CACHE PATH "Install prefix: the bundle goes to <prefix>/lib/vst3" FORCE)
endif()

# The module's folder inside the bundle, as the VST3 client names it for this machine.
get_target_property(qv_module_folder Quorvin_VST3 LIBRARY_OUTPUT_DIRECTORY)
get_filename_component(qv_module_arch "${qv_module_folder}" NAME)
set(qv_helper_folder "Helpers/Quorvin Engine.app/Contents/MacOS")

# For every user: <prefix>/lib/vst3, through the targets themselves, so that
# `cmake --install --strip` and the package strip them.
set(qv_system_bundle "lib/vst3/Quorvin.vst3/Contents")
install(TARGETS Quorvin_VST3 LIBRARY DESTINATION "${qv_system_bundle}/${qv_module_arch}" COMPONENT vst3)
install(TARGETS quorvin_engine RUNTIME DESTINATION "${qv_system_bundle}/${qv_helper_folder}" COMPONENT vst3)

# For one user: ~/.vst3 of whoever runs the install (HOME read then), only when asked for by
# its component. A bundle already there is replaced whole, so no file of an older one stays.
install(CODE "
    if(NOT DEFINED ENV{HOME} OR \"\$ENV{HOME}\" STREQUAL \"\")
        message(FATAL_ERROR \"HOME is not set: no ~/.vst3 to install into\")
    endif()
    set(qv_user_vst3 \"\$ENV{DESTDIR}\$ENV{HOME}/.vst3\")
    file(REMOVE_RECURSE \"\${qv_user_vst3}/Quorvin.vst3\")
    file(INSTALL \"${QUORVIN_VST3_BUNDLE}\" DESTINATION \"\${qv_user_vst3}\" USE_SOURCE_PERMISSIONS)
    " COMPONENT user EXCLUDE_FROM_ALL)

# What Debian asks of every package beside its files, in the package alone (a component that
# `cmake --install` leaves out unless asked for): the copyright file, naming the licences of
# everything compiled into the two binaries, and the changelog of a native package, compressed
# as dpkg's own tools do it (gzip -9n: no name, no time stamp). The changelog's newest entry
# names the version being built.
set(qv_debian_folder "${CMAKE_CURRENT_LIST_DIR}/debian")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${qv_debian_folder}/changelog")
file(STRINGS "${qv_debian_folder}/changelog" qv_changelog_head LIMIT_COUNT 1)
string(REPLACE "." "\\." qv_version_pattern "${PROJECT_VERSION}")
if(NOT qv_changelog_head MATCHES "^quorvin \\(${qv_version_pattern}\\) ")
    message(FATAL_ERROR "cmake/debian/changelog starts with \"${qv_changelog_head}\": "
        "its newest entry must be version ${PROJECT_VERSION}")
endif()
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian")
execute_process(COMMAND gzip -9 -n -c "${qv_debian_folder}/changelog"
    OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/changelog.gz" RESULT_VARIABLE qv_gzip_result)
if(NOT qv_gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress cmake/debian/changelog: ${qv_gzip_result}")
endif()
install(FILES "${qv_debian_folder}/copyright" "${PROJECT_BINARY_DIR}/debian/changelog.gz"
    DESTINATION share/doc/quorvin COMPONENT debian EXCLUDE_FROM_ALL)

# The Debian package: the vst3 and debian components under /usr. Its dependencies are what the two
# binaries link (dpkg-shlibdeps), and what no link shows: the X11 libraries the framework's
# window layer opens at run time (dlopen) and the GStreamer plug-ins the engine builds its
# WebRTC pipeline from.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "quorvin")
set(CPACK_PACKAGE_VENDOR "Quorvin")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VST3 plug-in recording from a phone into the DAW, with its engine")
set(CPACK_PACKAGE_DESCRIPTION "The Quorvin VST3 plug-in and the Quorvin Engine inside its bundle.
Takes recorded on the phone arrive in the DAW, the phone streams as a Live Mic,
and remote singers record through Remote Sessions.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};vst3;/;${PROJECT_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvin <packages@quorvin.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libx11-6, libxext6, libxcursor1, libxi6, libxinerama1, libxrandr2, libxss1, "
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
# What the plug-in and the engine use when present: nearby discovery (Avahi), the desktop's
# file manager and opener, the session bus tools, the faces that stand in for the design's,
# and the certificates the engine checks the signalling service's HTTPS against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "avahi-daemon, dbus-bin, xdg-utils, fonts-inter, ca-certificates")
include(CPack)
