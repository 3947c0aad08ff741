#include "KelpforgeCore/BankMappingStore.hpp"
