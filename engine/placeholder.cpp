// replaced by the engine's modules
