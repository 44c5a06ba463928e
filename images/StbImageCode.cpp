// stb_image's code, for builds without a system library that carries it.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO_WRITE
#include <stb_image.h>
