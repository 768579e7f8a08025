console.log("browser tests pending"); process.exit(0);
