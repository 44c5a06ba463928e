// Placeholder until the generator lands: an empty resource image.
#include "resources/ResourceImage.h"
const unsigned char kGlyphmillResourceImage[] = {'G', 'M', 'R', 'S', 1, 0, 0, 0, 0, 0, 0, 0};
const size_t kGlyphmillResourceImageSize = sizeof(kGlyphmillResourceImage);
