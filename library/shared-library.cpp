// libvelinor is assembled from its component archives, linked whole; this file only
// gives the shared library target a translation unit of its own.
