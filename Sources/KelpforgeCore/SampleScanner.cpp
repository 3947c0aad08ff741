#include "KelpforgeCore/SampleScanner.hpp"
