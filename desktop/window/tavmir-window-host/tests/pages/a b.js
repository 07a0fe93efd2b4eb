window.spacedScript = "loaded";
