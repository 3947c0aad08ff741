#include "KelpforgeCore/SquidMetadata.hpp"
