# Receiver discovery reads the system's avahi-daemon through avahi-client (over the D-Bus system
# bus).
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)
target_link_libraries(lumora_session PRIVATE PkgConfig::AVAHI)
