@echo off
"%~dp0..\dorv.exe" %*
