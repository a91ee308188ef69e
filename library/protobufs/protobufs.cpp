// The schemas' generated code lives in the archives that this component links whole; this
// file only gives the component a translation unit of its own.
