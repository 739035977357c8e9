// The one source of the targets that own a shared precompiled header.
