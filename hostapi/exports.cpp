// The exported C functions of the shared library live in hostapi/.
// This unit anchors the shared library target.
