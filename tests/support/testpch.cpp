// Only here so that the tests' shared precompiled headers have a target to be built for.
