#include "KelpforgeCore/BankExporter.hpp"
