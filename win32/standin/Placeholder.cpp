// Placeholder; replaced by the stand-in.
