// A settings file that reaches up into the composition root: the layer lint must refuse it.
#include "app/service.h"
