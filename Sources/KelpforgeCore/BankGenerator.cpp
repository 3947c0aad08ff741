#include "KelpforgeCore/BankGenerator.hpp"
