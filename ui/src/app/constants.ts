// Fixed texts of the development checkout that the screens name.

/** Builds and installs the VPN helper from a development checkout. */
export const INSTALL_COMMAND = "make install-helper";
