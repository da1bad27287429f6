/* The library holds the archives it is linked with; it has no code of its own. */
