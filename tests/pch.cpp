// The object the shared precompiled header of the tests is made with.
