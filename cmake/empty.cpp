// Stands in for a module whose sources have not arrived yet.
