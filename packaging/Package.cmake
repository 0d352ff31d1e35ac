# cpack -G DEB: one package with every program, its dependencies read from the binaries (shlibdeps).
# Build it from a release build installed under /usr (scripts/build-deb.sh does exactly that); a
# sanitizer build would make the package depend on the sanitizer runtimes.
set(CPACK_PACKAGE_NAME "${package_name}")
set(CPACK_PACKAGE_VENDOR "rivo companions developers")
set(CPACK_PACKAGE_CONTACT "rivo companions developers <maintainers@rivo.example.org>")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download agent, updater and plug-in beside the rivo feed reader")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${package_name}")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the libraries do not name: Wayland's platform plug-in (X11's comes with Qt's GUI library), the
# player's codecs and icons for a desktop without a theme of its own.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "qt6-wayland, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, adwaita-icon-theme")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring")
# CPack puts the summary first and indents the paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "rivoAgent sits in the tray and downloads the enclosures the rivo feed reader
hands over: podcasts, videos, documents and torrents, over HTTP or through
its own BitTorrent engine. It keeps a queue across restarts, plays finished
media and announces finished downloads.

The package also holds technoratiPlugin, a feed-reader plug-in for Technorati
search feeds, and the command-line tools rivo-send, rivo-torrent and
rivo-plugin-host.")
# Icons and desktop entries reach the caches through dpkg triggers; nothing needs a maintainer script.

include(CPack)
