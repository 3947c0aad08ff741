#include "KelpforgeCore/AudioSupport.hpp"
