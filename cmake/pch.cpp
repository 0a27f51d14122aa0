// The object that the precompiled header is made for; it has no code of its own.
